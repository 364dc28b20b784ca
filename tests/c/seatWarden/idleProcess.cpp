// An idle process for the leftover scan's tests: it sleeps until it is signalled or a minute has
// passed. With "--comm NAME" as its first arguments it first renames its command (what
// /proc/<pid>/stat shows); everything else on its command line is there to be seen in
// /proc/<pid>/cmdline.

#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char **argv)
{
   if (argc > 2 && strcmp(argv[1], "--comm") == 0) {
      prctl(PR_SET_NAME, argv[2], 0, 0, 0);
   }
   sleep(60);
   return 0;
}
