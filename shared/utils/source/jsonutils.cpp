// JSON files, includes and merging.
#include <utils/jsonutils.h>

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <logging/logger.h>
#include <logging/logstream.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>
#include <utils/workmemoryaccount.h>

namespace qv {
namespace {

const char kIncludesKey[] = "Includes";

// Scanning stops this deep: the parser refuses text nested deeper than
// kMaxJsonDocumentDepth, so nothing past it is ever built.
constexpr size_t kMaxScanDepth = 2 * kMaxJsonDocumentDepth;

std::string FileIdentity(const std::string& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    return error ? GetFullPath(path) : canonical.string();
}

std::string Styled(const Json::Value& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// The bytes the parser allocates for a text of length bytes: its length, a
// length prefix and a terminator, in one allocation of at least 32 bytes
// (as the C library rounds it).
int64_t TextAllocationBytes(size_t length) {
    const uint64_t bytes = (static_cast<uint64_t>(length) + 13 + 15) & ~uint64_t{15};
    return static_cast<int64_t>(std::max<uint64_t>(bytes, 32));
}

std::atomic<int64_t> g_maxDocumentValues{JsonDocumentLimits::kDefaultMaxValues};
std::atomic<int64_t> g_maxDocumentMemoryBytes{JsonDocumentLimits::kDefaultMaxMemoryBytes};

bool IsCountedList(std::string_view name, const std::vector<std::string>& countedLists) {
    return name == kIncludesKey || std::find(countedLists.begin(), countedLists.end(), name) != countedLists.end();
}

// One file as a document read it: what it cost when it was last merged, and
// from its second merge on its parse with the includes not yet resolved.
struct ReadFile {
    uint64_t textBytes = 0;
    JsonTextShape shape;
    bool parses = true;
    std::shared_ptr<const Json::Value> root;  // null before the second merge
};

// The read of one document with its includes. Made by the public entry
// points on the caller's stack; used by that thread alone.
struct DocumentRead {
    explicit DocumentRead(JsonElementBound* elementBound) : bound(elementBound) {
        if (bound != nullptr) {
            bound->counted = 0;
            bound->exceeded = false;
            bound->workMemoryRefused = false;
        }
    }

    const std::vector<std::string>& CountedLists() const {
        static const std::vector<std::string> kNone;
        return bound != nullptr ? bound->countedLists : kNone;
    }

    JsonElementBound* bound;  // null: elements are not bounded
    uint64_t textBytes = 0;
    int64_t elements = 0;
    // The values, containers and texts merged so far (JsonDocumentLimits).
    JsonTextShape cost;
    // Set once a bound refused the document: every walk stops.
    bool stopped = false;
    // Files whose includes are being resolved, outermost first, so a file
    // that includes itself (directly or through others) is caught.
    std::vector<std::string> filesBeingRead;
    // Every file read so far, by identity (see TakeFile).
    std::map<std::string, ReadFile> files;
    // Where each include named so far was found, and the identity of that
    // file (both empty when it was not), by the including directory and the
    // name: a name given again is not looked up again.
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> located;
    // What the document's parse is charged to the work-memory account so
    // far; the holds go to the calling thread's scope (a load's, kept while
    // the load holds the document), else here, for the read alone.
    int64_t chargedBytes = 0;
    WorkMemoryAccount::Keeper kept;
    // The text of the file being parsed, charged until its parse is taken
    // (null between files): the parse is charged with it, as one piece of
    // work.
    const WorkMemoryAccount::Hold* text = nullptr;
};

// The work memory a document's parse is charged in steps of (a document of
// many small includes is charged a few times, not once per merge).
constexpr int64_t kChargeStepBytes = int64_t{256} << 10;

// Charges the account for what the document's parse takes now, before it is
// taken; false, with the read stopped, when the account refuses it.
bool ChargeWorkMemory(DocumentRead& read, const std::string& path, std::ostream& errors) {
    int64_t estimate = JsonDocumentLimits::EstimateParseBytes(read.cost);
    if (estimate <= read.chargedBytes) {
        return true;
    }
    estimate = (estimate + kChargeStepBytes - 1) / kChargeStepBytes * kChargeStepBytes;
    std::string error;
    const int64_t heldBytes = read.chargedBytes + (read.text != nullptr ? read.text->Bytes() : 0);
    if (!WorkMemoryAccount::Process().ChargeKept(estimate - read.chargedBytes, "the document " + path, read.kept,
                                                 error, heldBytes)) {
        errors << "Failed to read " << path << ", " << error << "\n";
        if (read.bound != nullptr) {
            read.bound->refusal = error;
            read.bound->workMemoryRefused = true;
        }
        read.stopped = true;
        return false;
    }
    read.chargedBytes = estimate;
    return true;
}

// The text of the file at path, its bytes charged to the account before it
// is read, into hold (which the caller ends once the text is gone). Empty
// when it cannot be read (logged) or the account refuses it (in errors).
std::string ReadChargedText(DocumentRead& read, const std::string& path, WorkMemoryAccount::Hold& hold,
                            std::ostream& errors) {
    std::error_code sizeError;
    const uint64_t size = std::filesystem::file_size(path, sizeError);
    if (sizeError || size == 0 || size > kMaxJsonFileBytes) {
        // Refused by the read (or empty), nothing charged.
        std::string text;
        const FileStatus status = ReadRegularFile(path, kMaxJsonFileBytes, text);
        if (status != FileStatus::kOk) {
            errors << path << " " << DescribeFileStatus(status) << "\n";
        } else if (text.empty()) {
            errors << path << " is empty\n";
        }
        return text;
    }
    WorkMemoryAccount::Request request;
    request.bytes = static_cast<int64_t>(size) + 1;
    request.what = "the document " + path;
    request.heldBytes = read.chargedBytes;
    std::string error;
    if (WorkMemoryAccount::Process().Charge(request, hold, error) != WorkMemoryAccount::Outcome::kHeld) {
        errors << "Failed to read " << path << ", " << error << "\n";
        if (read.bound != nullptr) {
            read.bound->refusal = error;
            read.bound->workMemoryRefused = true;
        }
        read.stopped = true;
        return {};
    }
    // No more than was charged: a file that grew since is refused.
    std::string text;
    const FileStatus status = ReadRegularFile(path, size, text);
    if (status != FileStatus::kOk) {
        errors << path << " " << DescribeFileStatus(status) << "\n";
    }
    return text;
}

class FileBeingRead {
public:
    FileBeingRead(DocumentRead& read, std::string identity) : m_read(read) {
        m_read.filesBeingRead.push_back(std::move(identity));
    }
    ~FileBeingRead() { m_read.filesBeingRead.pop_back(); }
    FileBeingRead(const FileBeingRead&) = delete;
    FileBeingRead& operator=(const FileBeingRead&) = delete;

private:
    DocumentRead& m_read;
};

// "a -> b -> a" when identity is being read already, else empty.
std::string DescribeCycle(const DocumentRead& read, const std::string& identity) {
    auto first = std::find(read.filesBeingRead.begin(), read.filesBeingRead.end(), identity);
    if (first == read.filesBeingRead.end()) {
        return {};
    }
    std::string chain;
    for (auto it = first; it != read.filesBeingRead.end(); ++it) {
        chain += *it + " -> ";
    }
    return chain + identity;
}

// One more merge of file into the document; false, with the read stopped,
// when the document then passes a bound.
bool Charge(DocumentRead& read, const std::string& path, const ReadFile& file, std::ostream& errors) {
    read.textBytes += file.textBytes;
    read.elements += file.shape.elements;
    read.cost.values += file.shape.values;
    read.cost.containers += file.shape.containers;
    read.cost.textBytes += file.shape.textBytes;
    if (read.textBytes > kMaxJsonFileBytes) {
        errors << "Failed to read " << path << ", the document with its includes holds more than "
               << kMaxJsonFileBytes << " bytes of text\n";
        read.stopped = true;
        return false;
    }
    JsonElementBound* bound = read.bound;
    if (const std::string refusal = JsonDocumentLimits::Check(read.cost); !refusal.empty()) {
        errors << "Failed to read " << path << ", the document with its includes holds " << refusal << "\n";
        if (bound != nullptr) {
            bound->refusal = refusal;
        }
        read.stopped = true;
        return false;
    }
    if (bound != nullptr) {
        bound->counted = read.elements;
        if (bound->maxElements > 0 && read.elements > bound->maxElements) {
            bound->refusal = "more than " + bound->name + " (" + std::to_string(bound->maxElements) + ") elements";
            errors << "Failed to read " << path << ", the document with its includes holds " << bound->refusal
                   << "\n";
            bound->exceeded = true;
            read.stopped = true;
            return false;
        }
    }
    return ChargeWorkMemory(read, path, errors);
}

// The parser's messages, each "* Line 1, Column 29" followed by indented
// lines, as one line each: "Line 1, Column 29: Missing '}' or object member
// name"; lines between them belong to the message before.
std::string FoldParserMessages(const std::string& messages) {
    std::string folded;
    bool continued = false;
    std::istringstream lines(messages);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) {
            continue;
        }
        if (line.compare(start, 2, "* ") == 0) {
            folded += (folded.empty() ? "" : "\n") + line.substr(start + 2);
            continued = false;
        } else if (!folded.empty()) {
            folded += (continued ? " " : ": ") + line.substr(start);
            continued = true;
        } else {
            folded = line.substr(start);
            continued = true;
        }
    }
    return folded;
}

// The parser as every read uses it, without the bounds (the caller checked
// them on the text).
bool ParseJsonText(const std::string& text, Json::Value& root, std::ostream& errors) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    builder["allowTrailingCommas"] = false;
    builder["strictRoot"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = false;
    builder["rejectDupKeys"] = false;
    builder["allowSpecialFloats"] = false;
    builder["stackLimit"] = kMaxJsonDocumentDepth;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string messages;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &root, &messages)) {
            return true;
        }
    } catch (const Json::Exception& e) {
        // The reader throws instead of reporting for documents nested too deep.
        messages += e.what();
        messages += '\n';
    }
    errors << JoinJsonErrors(FoldParserMessages(messages)) << "\n";
    return false;
}

// The parse of the file for one merge at baseDepth (the depth of the
// container it merges into, 0 for the document itself) into out. The first
// merge reads, counts and parses the file and hands its parse over; a
// second reads it again and keeps its parse, which later merges copy, so a
// file included many times is parsed twice at most and only a file merged
// more than once is held twice. False when the file cannot be read (logged;
// written to errors only for an include), nests too deep, passes a bound or
// does not parse.
bool TakeFile(DocumentRead& read, const std::string& path, const std::string& identity, int baseDepth,
              Json::Value& out, std::ostream& errors) {
    ReadFile& file = read.files[identity];
    if (file.root) {
        if (baseDepth + file.shape.depth > kMaxJsonDocumentDepth) {
            errors << "Failed to read " << path << ", merged it would nest deeper than " << kMaxJsonDocumentDepth
                   << " levels\n";
            return false;
        }
        if (!Charge(read, path, file, errors)) {
            return false;
        }
        out = *file.root;
        return true;
    }
    const bool again = file.textBytes > 0;
    if (again && !file.parses) {
        // Refused by the parser once: counted again, not parsed again.
        Charge(read, path, file, errors);
        return false;
    }
    WorkMemoryAccount::Hold textHold;
    struct TextCharged {
        DocumentRead& read;
        ~TextCharged() { read.text = nullptr; }
    } textCharged{read};
    read.text = &textHold;
    std::string text = ReadChargedText(read, path, textHold, errors);
    if (text.empty()) {
        return false;
    }
    file.textBytes = text.size();
    file.shape = ScanJsonText(text, read.CountedLists());
    if (baseDepth + file.shape.depth > kMaxJsonDocumentDepth) {
        errors << "Failed to read " << path << ", merged it would nest deeper than " << kMaxJsonDocumentDepth
               << " levels\n";
        return false;
    }
    if (!Charge(read, path, file, errors)) {
        return false;
    }
    Json::Value parsed;
    std::ostringstream parseErrors;
    file.parses = ParseJsonText(text, parsed, parseErrors);
    if (!file.parses) {
        errors << path << " is not valid JSON: " << parseErrors.str();
        return false;
    }
    text = std::string();
    // The parse is counted too, in case it holds more than the scan saw; the
    // difference is charged now and with every later merge.
    const JsonTextShape measured = MeasureJsonValue(parsed, read.CountedLists());
    ReadFile extra;
    const auto more = [](int64_t measuredCount, int64_t& scannedCount) {
        const int64_t difference = std::max<int64_t>(0, measuredCount - scannedCount);
        scannedCount += difference;
        return difference;
    };
    extra.shape.elements = more(measured.elements, file.shape.elements);
    extra.shape.values = more(measured.values, file.shape.values);
    extra.shape.containers = more(measured.containers, file.shape.containers);
    extra.shape.textBytes = more(measured.textBytes, file.shape.textBytes);
    file.shape.depth = std::max(file.shape.depth, measured.depth);
    if ((extra.shape.elements > 0 || extra.shape.values > 0 || extra.shape.containers > 0 ||
         extra.shape.textBytes > 0) &&
        !Charge(read, path, extra, errors)) {
        return false;
    }
    if (again) {
        auto kept = std::make_shared<Json::Value>(std::move(parsed));
        out = *kept;
        file.root = std::move(kept);
    } else {
        out = std::move(parsed);
    }
    return true;
}

bool ProcessIncludesAt(DocumentRead& read, const std::string& context, const std::string& directory,
                       Json::Value& value, int depth, std::ostream& errors);

// The file with its includes resolved into root. baseDepth as TakeFile.
bool ReadDocument(DocumentRead& read, const std::string& path, const std::string& identity, int baseDepth,
                  Json::Value& root, std::ostream& errors) {
    if (!TakeFile(read, path, identity, baseDepth, root, errors)) {
        return false;
    }
    FileBeingRead guard(read, identity);
    return ProcessIncludesAt(read, path, GetDirectoryName(path), root, baseDepth + 1, errors);
}

// object at depth (its own level counted) holds the "Includes" member.
bool ResolveIncludesAt(DocumentRead& read, const std::string& context, const std::string& directory,
                       Json::Value& object, int depth, std::ostream& errors) {
    Json::Value includes;
    object.removeMember(kIncludesKey, &includes);
    if (!includes.isArray()) {
        errors << "Expected string array for \"Includes\" key in " << context << "\n";
        return false;
    }
    bool ok = true;
    for (const Json::Value& include : includes) {
        if (read.stopped) {
            return false;
        }
        if (!include.isString()) {
            errors << "Expected string for \"Includes\" key in " << context << ", got " << include.toStyledString();
            ok = false;
            continue;
        }
        const std::string name = include.asString();
        auto [place, fresh] = read.located.try_emplace({directory, name});
        if (fresh) {
            place->second.first = FindJsonDataFile(directory, name);
            if (!place->second.first.empty()) {
                place->second.second = FileIdentity(place->second.first);
            }
        }
        const std::string& found = place->second.first;
        if (found.empty()) {
            errors << "Could not locate '" << name << "' for \"Includes\" key in " << context << "\n";
            ok = false;
            continue;
        }
        const std::string& identity = place->second.second;
        const std::string cycle = DescribeCycle(read, identity);
        if (!cycle.empty()) {
            errors << "Include cycle for \"Includes\" key in " << context << ": " << cycle << "\n";
            ok = false;
            continue;
        }
        if (read.filesBeingRead.size() >= static_cast<size_t>(kMaxJsonIncludeNesting)) {
            errors << "Includes nest deeper than " << kMaxJsonIncludeNesting << " files for \"Includes\" key in "
                   << context << "\n";
            ok = false;
            continue;
        }
        Json::Value included;
        if (!ReadDocument(read, found, identity, depth - 1, included, errors)) {
            errors << "Failed to load '" << found << "'\n";
            ok = false;
            continue;
        }
        ok = MergeJsonValues(context, included, object, errors) && ok;
    }
    return ok;
}

bool ProcessIncludesAt(DocumentRead& read, const std::string& context, const std::string& directory,
                       Json::Value& value, int depth, std::ostream& errors) {
    bool ok = true;
    if (value.isObject()) {
        // Names taken first: members that a merge adds are not visited.
        const Json::Value::Members names = value.getMemberNames();
        for (const std::string& name : names) {
            // An include whose root is not an object replaces this object.
            if (read.stopped || !value.isObject()) {
                break;
            }
            if (name == kIncludesKey) {
                ok = ResolveIncludesAt(read, context, directory, value, depth, errors) && ok;
            } else if (value.isMember(name)) {
                ok = ProcessIncludesAt(read, context + "." + name, directory, value[name], depth + 1, errors) && ok;
            }
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size() && !read.stopped; ++i) {
            ok = ProcessIncludesAt(read, context + "." + std::to_string(i), directory, value[i], depth + 1, errors) &&
                 ok;
        }
    }
    return ok && !read.stopped;
}

// The depth of value's own level in a document whose includes are resolved
// from outside a read: unknown, so taken as the top.
constexpr int kUnknownDepth = 1;

bool ReadRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors, JsonElementBound* bound) {
    // The read is one party of the account, unless the thread works for one.
    std::optional<WorkMemoryAccount::Scope> party;
    if (WorkMemoryAccount::CurrentScope() == nullptr) {
        party.emplace(WorkMemoryAccount::NewParty(), nullptr, nullptr);
    }
    DocumentRead read(bound);
    if (!ReadDocument(read, path, FileIdentity(path), 0, root, errors)) {
        return false;
    }
    if (Logger::Get().GetVerbosity() >= kLogVerbose) {
        LogStream(false, "", __FILE__, __LINE__, "GetJsonRootOfFile", kLogVerbose)
            << "JSON content from " << path << ":\n"
            << root;
    }
    return true;
}

}  // namespace

std::string JsonFileToString(const std::string& path) {
    std::string text;
    const FileStatus status = ReadRegularFile(path, kMaxJsonFileBytes, text);
    if (status == FileStatus::kNotFound) {
        LOG_ERROR("Failed to open %s", path.c_str());
    } else if (status != FileStatus::kOk) {
        LOG_ERROR("Failed to read %s, it %s", path.c_str(), DescribeFileStatus(status));
    }
    return text;
}

bool ParseJsonString(const std::string& text, Json::Value& root, std::ostream& errors) {
    const JsonTextShape shape = ScanJsonText(text, {});
    if (const std::string refusal = JsonDocumentLimits::Check(shape); !refusal.empty()) {
        errors << "The text holds " << refusal << "\n";
        return false;
    }
    // Charged for the parse; the caller's document is its own afterwards.
    WorkMemoryAccount::Keeper kept;
    std::string error;
    if (!WorkMemoryAccount::Process().ChargeKept(JsonDocumentLimits::EstimateParseBytes(shape), "a JSON text", kept,
                                                 error)) {
        errors << error << "\n";
        return false;
    }
    return ParseJsonText(text, root, errors);
}

std::string JoinJsonErrors(const std::string& errors) {
    std::string joined;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            joined += (joined.empty() ? "" : "; ") + line;
        }
    }
    return joined;
}

void JsonDocumentLimits::SetMaxValues(int64_t maxValues) {
    g_maxDocumentValues.store(maxValues > 0 ? maxValues : kDefaultMaxValues);
}

int64_t JsonDocumentLimits::GetMaxValues() {
    return g_maxDocumentValues.load();
}

void JsonDocumentLimits::SetMaxMemoryBytes(int64_t maxBytes) {
    g_maxDocumentMemoryBytes.store(maxBytes > 0 ? maxBytes : kDefaultMaxMemoryBytes);
}

int64_t JsonDocumentLimits::GetMaxMemoryBytes() {
    return g_maxDocumentMemoryBytes.load();
}

int64_t JsonDocumentLimits::EstimateParseBytes(const JsonTextShape& shape) {
    // Each count is at most a few times the bytes of text a document may
    // hold (kMaxJsonFileBytes, 2^26): no product overflows.
    return kBytesPerDocument + shape.values * kBytesPerValue + shape.containers * kBytesPerContainer +
           shape.textBytes;
}

std::string JsonDocumentLimits::Check(const JsonTextShape& shape) {
    const int64_t maxValues = GetMaxValues();
    if (shape.values > maxValues) {
        return "more than " + std::string(kMaxValuesKey) + " (" + std::to_string(maxValues) + ") values";
    }
    const int64_t maxBytes = GetMaxMemoryBytes();
    const int64_t bytes = EstimateParseBytes(shape);
    if (bytes > maxBytes) {
        return "values whose parse takes " + std::to_string(bytes) + " bytes, more than " +
               std::string(kMaxMemoryBytesKey) + " (" + std::to_string(maxBytes) + ")";
    }
    return {};
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors) {
    return ReadRootOfFile(path, root, errors, nullptr);
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root) {
    std::ostringstream errors;
    if (ReadRootOfFile(path, root, errors, nullptr)) {
        return true;
    }
    LOG_ERROR("Failed to parse JSON file '%s'\n%s", path.c_str(), JoinJsonErrors(errors.str()).c_str());
    return false;
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors, JsonElementBound& bound) {
    return ReadRootOfFile(path, root, errors, &bound);
}

JsonTextShape ScanJsonText(std::string_view text, const std::vector<std::string>& countedLists) {
    // The open containers: an array whose elements count, an array whose
    // elements do not, an object whose member being read names a counted
    // list, and one whose member does not.
    enum Frame : uint8_t { kCountedArray, kArray, kCountedMember, kMember };
    std::vector<Frame> open;
    JsonTextShape shape;
    // An object waits for a member name (after '{' and ','); an array for an
    // element (after '[' and ','), which is counted when it begins.
    bool nameDue = false;
    bool elementDue = false;
    const size_t size = text.size();
    size_t i = 0;
    // Past a string that begins at i (its quote); true when it held an
    // escape.
    const auto skipString = [&]() {
        bool escaped = false;
        for (++i; i < size; ++i) {
            if (text[i] == '\\') {
                escaped = true;
                ++i;
            } else if (text[i] == '"') {
                ++i;
                break;
            }
        }
        return escaped;
    };
    const auto isDelimiter = [](char c) {
        return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"' || c == '/' ||
               c == ' ' || c == '\t' || c == '\n' || c == '\r';
    };
    while (i < size && open.size() <= kMaxScanDepth) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < size && text[i + 1] == '/') {
            const size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? size : end + 1;
            continue;
        }
        if (c == '/' && i + 1 < size && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? size : end + 2;
            continue;
        }
        const bool inObject = !open.empty() && (open.back() == kCountedMember || open.back() == kMember);
        switch (c) {
            case ',':
                nameDue = inObject;
                elementDue = !inObject && !open.empty();
                ++i;
                continue;
            case ':':
                ++i;
                continue;
            case '}':
            case ']':
                if (!open.empty()) {
                    open.pop_back();
                }
                nameDue = false;
                elementDue = false;
                ++i;
                continue;
            default:
                break;
        }
        if (inObject && nameDue) {
            // A member name; one with escapes may spell a listed name.
            const size_t begin = i;
            bool counted = false;
            if (c == '"') {
                const bool escaped = skipString();
                const size_t end = i - 1 > begin ? i - 1 : begin + 1;
                counted = escaped || IsCountedList(text.substr(begin + 1, end - begin - 1), countedLists);
                shape.textBytes += TextAllocationBytes(end - begin - 1);
            } else {
                while (i < size && !isDelimiter(text[i])) {
                    ++i;
                }
                i = std::max(i, begin + 1);
            }
            open.back() = counted ? kCountedMember : kMember;
            nameDue = false;
            continue;
        }
        // A value begins.
        if (elementDue && !open.empty() && open.back() == kCountedArray) {
            ++shape.elements;
        }
        ++shape.values;
        elementDue = false;
        if (c == '{' || c == '[') {
            const bool counted = c == '[' && inObject && open.back() == kCountedMember;
            open.push_back(c == '{' ? kMember : (counted ? kCountedArray : kArray));
            shape.depth = std::max(shape.depth, static_cast<int>(open.size()));
            ++shape.containers;
            nameDue = c == '{';
            elementDue = c == '[';
            ++i;
        } else if (c == '"') {
            const size_t begin = i;
            skipString();
            shape.textBytes += TextAllocationBytes(i > begin + 1 ? i - begin - 2 : 0);
        } else {
            const size_t begin = i;
            while (i < size && !isDelimiter(text[i])) {
                ++i;
            }
            i = std::max(i, begin + 1);
        }
    }
    return shape;
}

JsonTextShape MeasureJsonValue(const Json::Value& value, const std::vector<std::string>& countedLists) {
    struct Level {
        Json::Value::const_iterator next;
        Json::Value::const_iterator end;
        bool object;
    };
    JsonTextShape shape;
    std::vector<Level> levels;
    const auto enter = [&](const Json::Value& held) {
        ++shape.values;
        if (held.isObject() || held.isArray()) {
            ++shape.containers;
            levels.push_back({held.begin(), held.end(), held.isObject()});
            shape.depth = std::max(shape.depth, static_cast<int>(levels.size()));
        } else if (held.isString()) {
            const char* begin = nullptr;
            const char* end = nullptr;
            held.getString(&begin, &end);
            shape.textBytes += TextAllocationBytes(static_cast<size_t>(end - begin));
        }
    };
    enter(value);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.end) {
            levels.pop_back();
            continue;
        }
        const Json::Value::const_iterator member = level.next++;
        if (level.object) {
            const char* end = nullptr;
            const char* name = member.memberName(&end);
            const std::string_view memberName(name, static_cast<size_t>(end - name));
            shape.textBytes += TextAllocationBytes(memberName.size());
            if (member->isArray() && IsCountedList(memberName, countedLists)) {
                shape.elements += member->size();
            }
        }
        enter(*member);
    }
    return shape;
}

std::string FindJsonDataFile(const std::string& directory, const std::string& name) {
    const std::string dataPath = GetDataPath();
    const std::string candidates[] = {directory + name, dataPath + name, dataPath + GetFileName(name)};
    for (const std::string& candidate : candidates) {
        LOG_VERBOSE("Trying %s", candidate.c_str());
        if (FileExists(candidate)) {
            return candidate;
        }
    }
    LOG_VERBOSE("Failed!");
    return {};
}

namespace {

// The read of the includes of a value parsed elsewhere: what the value holds
// counts toward the document its includes make.
struct IncludesRead : DocumentRead {
    explicit IncludesRead(const Json::Value& value) : DocumentRead(nullptr) {
        const JsonTextShape shape = MeasureJsonValue(value, {});
        cost.values = shape.values;
        cost.containers = shape.containers;
        cost.textBytes = shape.textBytes;
        // Charged where it was parsed: only what the includes add is.
        chargedBytes = JsonDocumentLimits::EstimateParseBytes(cost);
    }
};

}  // namespace

bool ProcessJsonIncludes(const std::string& context, const std::string& directory, Json::Value& value,
                         std::ostream& errors) {
    IncludesRead read(value);
    return ProcessIncludesAt(read, context, directory, value, kUnknownDepth, errors);
}

bool ResolveJsonIncludes(const std::string& context, const std::string& directory, Json::Value& object,
                         std::ostream& errors) {
    IncludesRead read(object);
    return ResolveIncludesAt(read, context, directory, object, kUnknownDepth, errors);
}

bool MergeJsonValues(const std::string& context, const Json::Value& source, Json::Value& destination,
                     std::ostream& errors) {
    if ((source.isArray() && destination.isObject()) || (source.isObject() && destination.isArray())) {
        errors << context << ": mismatched content (including '" << Styled(source) << "', existing '"
               << Styled(destination) << "')\n";
        return false;
    }
    switch (destination.type()) {
        case Json::nullValue:
            destination = source;
            return true;
        case Json::arrayValue:
            if (source.isArray()) {
                for (const Json::Value& element : source) {
                    destination.append(element);
                }
            } else {
                destination = source;
            }
            return true;
        case Json::objectValue: {
            if (!source.isObject()) {
                destination = source;
                return true;
            }
            bool ok = true;
            for (const std::string& name : source.getMemberNames()) {
                ok = MergeJsonValues(context + "." + name, source[name], destination[name], errors) && ok;
            }
            return ok;
        }
        default:
            return true;
    }
}

}  // namespace qv
