// Internal seam of the invitation history: a fixed file in place of the real user's, for tests
// and fuzz targets that must not write into a home folder; null restores the real one.
#pragma once

void historySetPathForTests(const char *path);
