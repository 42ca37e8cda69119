// The bound on the texts of a session or room file, read or written: no
// text longer than "MaxClientTextBytes" is loaded, and none is saved, so a
// saved session always loads back.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace qv {

// "" when every text of document (each string value and each member name,
// at any depth) has at most maxBytes bytes; else the refusal, naming where
// the first longer one stands, its length and the setting:
// "SceneGraph[0].NodeName holds a text of 41943040 bytes, more than
// MaxClientTextBytes (4096)". The text itself is never quoted; the place,
// made of the file's names, is cut as a log record cuts a text: hand the
// refusal on whole (as the format "%s" alone). Any thread.
std::string CheckManifestTexts(const Json::Value& document, int64_t maxBytes);

}  // namespace qv
