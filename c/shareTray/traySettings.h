// The tray window's settings.
#pragma once

struct TraySettings {
   int maxCollabors;          // "collaboration.maxCollabors", default 5; above 20 or negative: 20
   bool enableEmail;          // "collaboration.enableEmail", default true
   bool enableControlPassing; // "collaboration.enableControlPassing", default true
};

TraySettings readTraySettings();
