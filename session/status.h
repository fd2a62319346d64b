// What a run tells its controlling process about the tunnel's health.
#pragma once

namespace quellmark {

class CommandsApi;

// The status and log lines of a health change; on the way up, the DNS-cache flush.
void reportStatus(bool up, CommandsApi& commands);
// Flushes the system DNS cache; a failure is logged.
void flushDNS(CommandsApi& commands);

}  // namespace quellmark
