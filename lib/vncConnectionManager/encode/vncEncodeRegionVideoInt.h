// Inside the software video encoders: the file names their codec libraries are loaded from.
// Tests point them at other builds; creation picks the name up at the next first load.

#pragma once

void VNCEncodeRegionH264SetLibraryFile(const char *file);
void VNCEncodeRegionHEVCSetLibraryFile(const char *file);
