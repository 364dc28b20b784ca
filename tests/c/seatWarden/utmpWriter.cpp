// Writes one login record to /var/run/utmp with pututxline, as login programs do, for the console
// login monitor's tests:
//   utmpWriter USER_PROCESS|DEAD_PROCESS <pid> <line> <id> <user> <host>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <utmpx.h>

int main(int argc, char **argv)
{
   if (argc != 7) {
      fprintf(stderr, "usage: %s USER_PROCESS|DEAD_PROCESS pid line id user host\n", argv[0]);
      return 2;
   }
   struct utmpx record = {};
   record.ut_type = strcmp(argv[1], "DEAD_PROCESS") == 0 ? DEAD_PROCESS : USER_PROCESS;
   record.ut_pid = atoi(argv[2]);
   strncpy(record.ut_line, argv[3], sizeof record.ut_line);
   strncpy(record.ut_id, argv[4], sizeof record.ut_id);
   strncpy(record.ut_user, argv[5], sizeof record.ut_user);
   strncpy(record.ut_host, argv[6], sizeof record.ut_host);
   struct timeval now;
   gettimeofday(&now, nullptr);
   record.ut_tv.tv_sec = int32_t(now.tv_sec);
   record.ut_tv.tv_usec = int32_t(now.tv_usec);
   utmpxname("/var/run/utmp");
   setutxent();
   const bool written = pututxline(&record) != nullptr;
   endutxent();
   if (!written) {
      perror("pututxline");
      return 1;
   }
   return 0;
}
