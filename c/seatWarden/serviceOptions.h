// The service options of seatWarden, from its command line "[-e] [-g] [-m buffer:max] [-s]".
// The process-wide copy is written only by option parsing, before any other thread exists, and
// read without a lock afterwards.
#pragma once

struct ServiceOptions {
   // -g clears it: desktops run without the system's own login greeter (launchers get "-g").
   bool greeterEnabled = true;
   // -s clears it: single sign-on requests launch no desktops of their own.
   bool ssoEnabled = true;
   // -e clears it: the console login monitor runs.
   bool memoryDriverEnabled = true;
   // -m clears it: more than one desktop may exist (launchers get "-m").
   bool vdiMode = true;
   // The spare desktops kept ahead of requests and the most desktops, from "-m buffer:max".
   int prelaunchBuffer = 1;
   int sessionMax = 50;
};

// The option string, the usage text with one line per option, and the line main writes for an
// unknown option (what the parser logs for one: getopt returns '?' for it).
extern const char kServiceOptions[];
extern const char kServiceUsage[];
extern const char kServiceInvalidOption[];

// The process-wide options.
ServiceOptions &serviceOptions();

// Parses the command line with getopt ("egm:s") into options, logging one info line per option
// and an error for an unknown one (parsing goes on). A "-m" argument that is not two decimal
// ints joined by ':' (text after them ignored) turns VDI mode off and leaves the numbers alone.
void parseServiceOptions(int argc, char **argv, ServiceOptions &options);
