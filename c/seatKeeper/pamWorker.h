// The login worker: a fresh image of the launcher's own program, started for each login
// attempt, that runs the whole PAM transaction on its main thread and forks the user's session
// from itself. Modules that act on the calling process (pam_loginuid on the thread-group
// leader, pam_limits, pam_keyinit, pam_selinux's exec context, groups from pam_group) therefore
// act on the worker and reach the session through it, while the root launcher keeps its own
// identity for the children it starts later. The launcher bounds a login by ending the worker.
//
// The worker's life, driven over the channel of pamChannel.h on descriptor 3:
//   kLogin -> start, PAM_TTY and XDG_VTNR, authenticate, the user PAM settled on (PAM_USER),
//             account check, the account's groups, credentials, the session, its environment
//             -> kOpened, or kFailed and exit status 1;
//   kStart -> the session forked as the user, output on descriptor 4 -> kStarted or kNotStarted;
//   kClose, the channel's end or SIGTERM -> the session stopped (SIGTERM, SIGKILL after 2 s);
// then the PAM session is closed and the credentials deleted (kClosed), and the worker ends as
// its session ended (the same exit status or signal), or with status 0 without a session.
#pragma once

// The worker's command line: the launcher's program with this one argument.
constexpr const char kPamWorkerArgument[] = "--pam-worker";
constexpr int kPamWorkerChannelFd = 3;
constexpr int kPamWorkerOutputFd = 4;

// The worker's whole run; answers its exit status (unless it ends by its session's signal).
int runPamWorker();
