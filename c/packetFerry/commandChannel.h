// The command channel: text lines on standard input, one command each, run in order on the
// main thread. Nothing is written back; the log is the only output.
#pragma once

#include "attrPairs.h"
#include "forwarderContext.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

using CommandHandler =
    std::function<bool(WordQueue &words, const std::shared_ptr<UFwdForwarderContext> &ctx)>;

// The six commands: start, stop, set, del, log, stats.
extern const std::map<std::string, CommandHandler> commandTable;

// Longest command line taken; a longer one is refused with an error line and skipped.
constexpr size_t kMaxCommandLineBytes = 65536;

// Reads lines from in until it ends or a read fails, calling handler for each; returns 0.
int cltMessageLoop(const std::function<void(const std::string &)> &handler, FILE *in = stdin);

// Logs the line at debug level (key values masked), splits it and runs its command. True when
// the line held no command or its command succeeded.
bool handleCommandLine(const std::string &line, const std::shared_ptr<UFwdForwarderContext> &ctx);

// The line as the debug log shows it: the values of the four key attributes masked.
std::string maskCommandLine(const std::string &line);

bool startForwarder(WordQueue &words, const std::shared_ptr<UFwdForwarderContext> &ctx);
bool stopForwarder(const std::shared_ptr<UFwdForwarderContext> &ctx);
bool setLogParams(WordQueue &words, const std::shared_ptr<UFwdForwarderContext> &ctx);
bool statsCommand(WordQueue &words, const std::shared_ptr<UFwdForwarderContext> &ctx);

// Makes, tunes and binds the downstream socket; empty on failure.
std::shared_ptr<UFwdEndpointDescriptor> makeDownstreamEndpoint(const std::string &addr,
                                                               int32_t port);
