// The JSON records of the account service: the request bodies written and the answers read.
// The one place this package reads JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/answers.h"
#include "base/json.h"
#include "base/result.h"

namespace qm::account {

// Nothing when the text is not JSON or nests deeper than kMaxJSONDepth. An empty text reads
// as null (an empty answer).
std::optional<Json> parseAnswer(std::string_view text);

// Whether a header may carry `value`: no control characters (CR and LF would end the header).
bool headerSafe(std::string_view value);

// Request bodies; an error for a text that is not UTF-8.
Result<std::string> encodeSignIn(const std::string& email, const std::string& password);
std::string encodeVault(int64_t version, const Bytes& data);

// Answers: null reads as the empty record; anything of the wrong shape fails.
Result<SignedIn> decodeSignIn(const Json& j);
Result<std::string> decodeMe(const Json& j);
Result<RelayAccess> decodeRelay(const Json& j);
Result<VaultRecord> decodeVault(const Json& j);
Result<int64_t> decodeVersion(const Json& j);
// The error answer's code and message; whatever does not fit is left empty.
void decodeError(const Json& j, std::string* code, std::string* message);

}  // namespace qm::account
