// The owner's broker data that the agent sends in CLIENTINFO, the configured server address, and
// the shadow session identifier and three invitation links built from them. One process-wide
// record under a lock of its own; readers get copies.
#pragma once

#include <optional>
#include <string>

// The values of one CLIENTINFO; each one present replaces the stored value.
struct BrokerUpdate {
   std::optional<std::string> userName;  // BROKER_USERNAME
   std::optional<std::string> url;       // BROKER_URL
   std::optional<std::string> hostPodId; // HOST_POD_ID
   std::optional<std::string> userSid;   // BROKER_USERSID, the owner's own SID
};

// Clears the record and keeps the configured server address ("collaboration.serverUrl").
void collabResetClientInfo(const std::string &serverUrl);
// Clears the record at the end of the program.
void collabFreeClientInfo();
// Stores the values present, then logs the broker address and user name.
void collabStoreBrokerInfo(const BrokerUpdate &update);

// Draws a new shadow session identifier and builds the download, web and client links from the
// configured server address (else the broker address) and the host pod identifier.
void collabMakeInviteLinks();

std::string collabGetDownloadLink();
std::string collabGetWebLink();
std::string collabGetClientLink();
std::string collabGetShadowSessionId();
// The owner's SID; none until a CLIENTINFO carried one.
std::optional<std::string> collabGetBrokerUserSid();

// 15 decimal digits, zero-padded, of a uniform random number from 0 to 2147483647 drawn from the
// kernel's random source.
std::string newShadowSessionId();
