// Lines straight to standard output, without a logger.
#pragma once

// "<local time> 0x<thread> <Class::Method()>: <text>\n".
void ConsoleLog(const char *function, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// "<function>: <text>", cut to fit 1024 bytes, always ending in a newline.
void ConsoleError(const char *function, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The same with "GetLastError() result=<errno> - " after the function (the current errno, 0, or
// the given code).
void ConsoleSystemError(const char *function, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void ConsoleLastError(const char *function, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void ConsoleErrorCode(const char *function, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same with "WSAGetLastError() result=<code> - ".
void ConsoleSocketErrorCode(const char *function, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
