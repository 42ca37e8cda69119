// The walk of a JSON document for a text longer than the bound.
#include <dorvaleloaders/manifesttexts.h>

#include <logging/logger.h>

#include <dorvalescene/core/inputlimits.h>

namespace qv {

namespace {

// What stands too long: a string value, or the name of a member.
struct LongText {
    size_t length = 0;
    bool memberName = false;
    std::string where;  // built as the walk returns, innermost first
};

// Depth first, stopping at the first text longer than maxBytes. JSON nests
// no deeper than the reader allows, so the recursion is bounded.
bool FindLongText(const Json::Value& value, size_t maxBytes, LongText& found) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end) && static_cast<size_t>(end - begin) > maxBytes) {
            found.length = static_cast<size_t>(end - begin);
            return true;
        }
        return false;
    }
    if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            if (FindLongText(value[i], maxBytes, found)) {
                found.where = "[" + std::to_string(i) + "]" + found.where;
                return true;
            }
        }
        return false;
    }
    if (!value.isObject()) {
        return false;
    }
    for (Json::ValueConstIterator member = value.begin(); member != value.end(); ++member) {
        const char* nameEnd = nullptr;
        const char* name = member.memberName(&nameEnd);
        const size_t nameLength = static_cast<size_t>(nameEnd - name);
        if (nameLength > maxBytes) {
            found.length = nameLength;
            found.memberName = true;
            return true;
        }
        if (FindLongText(*member, maxBytes, found)) {
            found.where = "." + std::string(name, nameLength) + found.where;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string CheckManifestTexts(const Json::Value& document, int64_t maxBytes) {
    LongText found;
    if (maxBytes < 0 || !FindLongText(document, static_cast<size_t>(maxBytes), found)) {
        return std::string();
    }
    std::string where = found.where;
    if (!where.empty() && where.front() == '.') {
        where.erase(0, 1);
    }
    if (where.empty()) {
        where = "the document";
    }
    // The place is made of the file's member names: cut as a log record
    // cuts a text, here once.
    return FormatLogText("%s holds a %s of %zu bytes, more than %s (%lld)", where.c_str(),
                         found.memberName ? "member name" : "text", found.length,
                         InputLimits::kMaxClientTextBytesKey, static_cast<long long>(maxBytes));
}

}  // namespace qv
