// ModelFileValidator: PLY headers against the data behind them, glTF binary
// chunks against the file, glTF JSON nesting and node hierarchies, DirectX .x
// counts and nesting, ASCII scene export face indices against their mesh's
// counts, and the imported scene's indices and depth.
#include <dorvalemodelimport/modelfilevalidator.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include <assimp/scene.h>
#include <json/json.h>

namespace qv {

namespace {

std::string Format(const char* format, unsigned long long a, unsigned long long b = 0) {
    char text[256];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

bool StartsWith(const std::string& bytes, const char* prefix) {
    return bytes.compare(0, std::strlen(prefix), prefix) == 0;
}

uint32_t ReadU32(const std::string& bytes, size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t ReadU16(const std::string& bytes, size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A decimal count of at most 19 digits; false for anything else (a sign, a
// fraction, an overflow).
bool ParseCount(const std::string& token, uint64_t& count) {
    if (token.empty() || token.size() > 19) {
        return false;
    }
    count = 0;
    for (char c : token) {
        if (c < '0' || c > '9') {
            return false;
        }
        count = count * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// ---- PLY ----------------------------------------------------------------

// Bytes of a PLY scalar type; 0 for a name the format does not have.
size_t PlyTypeBytes(const std::string& type) {
    static const std::pair<const char*, size_t> kTypes[] = {
        {"char", 1},   {"int8", 1},   {"uchar", 1},  {"uint8", 1},   {"short", 2},   {"int16", 2},
        {"ushort", 2}, {"uint16", 2}, {"int", 4},    {"int32", 4},   {"uint", 4},    {"uint32", 4},
        {"float", 4},  {"float32", 4}, {"double", 8}, {"float64", 8},
    };
    for (const auto& [name, bytes] : kTypes) {
        if (type == name) {
            return bytes;
        }
    }
    return 0;
}

struct PlyElement {
    std::string name;
    uint64_t count = 0;
    uint64_t minRecordBytes = 0;
};

// Every element declares count records; each record takes at least its
// fixed-size properties and the count of each list (binary), or a character
// and a separator per property (text). What the header declares must fit in
// what follows it.
bool CheckPly(const std::string& bytes, std::string& error) {
    const size_t searched = std::min(bytes.size(), ModelFileValidator::kMaxPlyHeaderBytes);
    bool ascii = false;
    bool known = false;
    std::vector<PlyElement> elements;
    size_t lineStart = 0;
    size_t dataStart = std::string::npos;
    while (lineStart < searched) {
        size_t lineEnd = bytes.find('\n', lineStart);
        if (lineEnd == std::string::npos || lineEnd >= searched) {
            break;
        }
        std::istringstream line(bytes.substr(lineStart, lineEnd - lineStart));
        lineStart = lineEnd + 1;
        std::string keyword;
        line >> keyword;
        if (keyword == "end_header") {
            dataStart = lineStart;
            break;
        }
        if (keyword == "format") {
            std::string format;
            line >> format;
            ascii = format == "ascii";
            known = ascii || format == "binary_little_endian" || format == "binary_big_endian";
        } else if (keyword == "element") {
            PlyElement element;
            std::string count;
            line >> element.name >> count;
            if (!ParseCount(count, element.count)) {
                error = "PLY element " + element.name + " has no valid count: " + count;
                return false;
            }
            elements.push_back(element);
        } else if (keyword == "property" && !elements.empty()) {
            std::string type;
            line >> type;
            if (type == "list") {
                std::string countType;
                line >> countType;
                type = countType;
            }
            elements.back().minRecordBytes += ascii ? 2 : std::max<size_t>(PlyTypeBytes(type), 1);
        }
    }
    if (dataStart == std::string::npos) {
        error = Format("PLY header has no end_header in its first %llu bytes", searched);
        return false;
    }
    if (!known) {
        return true;  // the importer refuses the format itself
    }
    // The last value of a text file may end without its separator.
    uint64_t left = bytes.size() - dataStart + (ascii ? 1 : 0);
    for (const PlyElement& element : elements) {
        const uint64_t recordBytes = std::max<uint64_t>(element.minRecordBytes, 1);
        if (element.count > left / recordBytes) {
            error = "PLY element " + element.name +
                    Format(" declares %llu records, at least %llu bytes each, ", element.count, recordBytes) +
                    Format("with %llu bytes of data left", left);
            return false;
        }
        left -= element.count * recordBytes;
    }
    return true;
}

// ---- glTF ---------------------------------------------------------------

// The deepest nesting of arrays and objects in JSON text, strings skipped;
// stops counting past the bound.
size_t JsonDepth(const char* text, size_t size) {
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > ModelFileValidator::kMaxNestingDepth) {
                return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The node graph of a glTF document: glTF 2 keeps nodes in an array and
// names children by index, glTF 1 keeps them in an object and names children
// by key. False with error for a child that is no node.
bool GltfChildren(const Json::Value& nodes, std::vector<std::vector<size_t>>& children, std::string& error) {
    std::unordered_map<std::string, size_t> byKey;
    std::vector<const Json::Value*> list;
    if (nodes.isArray()) {
        for (const Json::Value& node : nodes) {
            list.push_back(&node);
        }
    } else {
        for (const std::string& key : nodes.getMemberNames()) {
            byKey.emplace(key, list.size());
            list.push_back(&nodes[key]);
        }
    }
    children.assign(list.size(), {});
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i]->isObject() || !list[i]->isMember("children")) {
            continue;
        }
        const Json::Value& named = (*list[i])["children"];
        if (!named.isArray()) {
            continue;
        }
        for (const Json::Value& child : named) {
            if (nodes.isArray() && child.isIntegral() && child.asLargestInt() >= 0 &&
                static_cast<uint64_t>(child.asLargestUInt()) < list.size()) {
                children[i].push_back(static_cast<size_t>(child.asLargestUInt()));
            } else if (!nodes.isArray() && child.isString() && byKey.count(child.asString()) > 0) {
                children[i].push_back(byKey[child.asString()]);
            } else {
                error = Format("glTF node %llu names a child that is no node", i);
                return false;
            }
        }
    }
    return true;
}

// The importer makes a node for every path to a node: the hierarchy below
// each node must end (no cycle), be at most kMaxNodeDepth deep and expand to
// at most kMaxNodeCount nodes. Walked depth first with a stack of its own.
bool CheckNodeGraph(const std::vector<std::vector<size_t>>& children, std::string& error) {
    enum : uint8_t { kNew, kOpen, kDone };
    std::vector<uint8_t> state(children.size(), kNew);
    std::vector<size_t> depth(children.size(), 1);
    std::vector<uint64_t> expanded(children.size(), 1);
    std::vector<std::pair<size_t, size_t>> stack;  // node, next child
    for (size_t start = 0; start < children.size(); ++start) {
        if (state[start] != kNew) {
            continue;
        }
        stack.emplace_back(start, 0);
        state[start] = kOpen;
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next < children[node].size()) {
                const size_t child = children[node][next++];
                if (state[child] == kOpen) {
                    error = Format("glTF node %llu is its own ancestor", child);
                    return false;
                }
                if (state[child] == kNew) {
                    state[child] = kOpen;
                    stack.emplace_back(child, 0);
                }
                continue;
            }
            for (size_t child : children[node]) {
                depth[node] = std::max(depth[node], depth[child] + 1);
                expanded[node] += expanded[child];
                expanded[node] = std::min<uint64_t>(expanded[node], ModelFileValidator::kMaxNodeCount + 1);
            }
            if (depth[node] > ModelFileValidator::kMaxNodeDepth) {
                error = Format("glTF node hierarchy is deeper than %llu nodes", ModelFileValidator::kMaxNodeDepth);
                return false;
            }
            if (expanded[node] > ModelFileValidator::kMaxNodeCount) {
                error = Format("glTF node hierarchy makes more than %llu nodes", ModelFileValidator::kMaxNodeCount);
                return false;
            }
            state[node] = kDone;
            stack.pop_back();
        }
    }
    return true;
}

bool CheckGltfJson(const char* text, size_t size, std::string& error) {
    if (JsonDepth(text, size) > ModelFileValidator::kMaxNestingDepth) {
        error = Format("JSON nests deeper than %llu levels", ModelFileValidator::kMaxNestingDepth);
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string parseError;
    try {
        if (!reader->parse(text, text + size, &root, &parseError)) {
            return true;  // not JSON after all, or broken: the importer says which
        }
    } catch (const std::exception&) {
        return true;
    }
    if (!root.isObject() || !root.isMember("nodes")) {
        return true;
    }
    const Json::Value& nodes = root["nodes"];
    if (!nodes.isArray() && !nodes.isObject()) {
        return true;
    }
    std::vector<std::vector<size_t>> children;
    return GltfChildren(nodes, children, error) && CheckNodeGraph(children, error);
}

// A binary glTF: the length in its header and every chunk within the file,
// then the JSON it holds.
bool CheckGlb(const std::string& bytes, std::string& error) {
    if (bytes.size() < 12) {
        error = "glTF binary is shorter than its header";
        return false;
    }
    const uint32_t version = ReadU32(bytes, 4);
    const uint64_t length = ReadU32(bytes, 8);
    if (length > bytes.size()) {
        error = Format("glTF binary declares %llu bytes in a file of %llu", length, bytes.size());
        return false;
    }
    if (version == 1) {
        if (length < 20) {
            error = "glTF binary is shorter than its header";
            return false;
        }
        const uint64_t contentLength = ReadU32(bytes, 12);
        if (contentLength > length - 20) {
            error = Format("glTF binary declares %llu bytes of JSON with %llu left", contentLength, length - 20);
            return false;
        }
        return CheckGltfJson(bytes.data() + 20, contentLength, error);
    }
    if (version != 2) {
        return true;  // the importer refuses the version itself
    }
    constexpr uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
    uint64_t offset = 12;
    const char* json = nullptr;
    size_t jsonSize = 0;
    while (offset + 8 <= length) {
        const uint64_t chunkLength = ReadU32(bytes, offset);
        const uint32_t type = ReadU32(bytes, offset + 4);
        if (chunkLength > length - offset - 8) {
            error = Format("glTF binary chunk declares %llu bytes with %llu left", chunkLength, length - offset - 8);
            return false;
        }
        if (offset == 12 && type == kJsonChunk) {
            json = bytes.data() + offset + 8;
            jsonSize = chunkLength;
        }
        offset += 8 + chunkLength;
    }
    return json == nullptr || CheckGltfJson(json, jsonSize, error);
}

// ---- DirectX .x -----------------------------------------------------------

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsNameChar(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Text: every whole number is a count or an index or small; none may exceed
// the file's size (each counted element takes a byte at least), and braces
// nest at most kMaxNestingDepth deep. Strings, GUIDs and comments are skipped.
bool CheckXText(const std::string& bytes, std::string& error) {
    const size_t size = bytes.size();
    size_t depth = 0;
    size_t i = 16;
    while (i < size) {
        const char c = bytes[i];
        if (c == '#' || (c == '/' && i + 1 < size && bytes[i + 1] == '/')) {
            while (i < size && bytes[i] != '\n') {
                ++i;
            }
        } else if (c == '"' || c == '<') {
            const char close = c == '"' ? '"' : '>';
            ++i;
            while (i < size && bytes[i] != close) {
                ++i;
            }
            ++i;
        } else if (c == '{') {
            if (++depth > ModelFileValidator::kMaxNestingDepth) {
                error = Format(".x file nests deeper than %llu levels", ModelFileValidator::kMaxNestingDepth);
                return false;
            }
            ++i;
        } else if (c == '}') {
            depth = depth > 0 ? depth - 1 : 0;
            ++i;
        } else if (IsDigit(c)) {
            uint64_t value = 0;
            bool whole = true;
            for (; i < size && IsDigit(bytes[i]); ++i) {
                value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(bytes[i] - '0'),
                                           std::numeric_limits<uint32_t>::max() + uint64_t{1});
            }
            if (i < size && (bytes[i] == '.' || bytes[i] == 'e' || bytes[i] == 'E')) {
                whole = false;
                for (; i < size && (IsDigit(bytes[i]) || bytes[i] == '.' || bytes[i] == 'e' || bytes[i] == 'E' ||
                                    bytes[i] == '+' || bytes[i] == '-');
                     ++i) {
                }
            }
            if (whole && value > size) {
                error = Format(".x file declares a count of %llu in a file of %llu bytes", value, size);
                return false;
            }
        } else if (IsNameChar(c)) {
            while (i < size && IsNameChar(bytes[i])) {
                ++i;
            }
        } else {
            ++i;
        }
    }
    return true;
}

// Binary: a walk over the tokens, each payload within the file, every integer
// at most the file's size, braces nested at most kMaxNestingDepth deep.
bool CheckXBinary(const std::string& bytes, bool doubles, std::string& error) {
    enum : uint16_t {
        kName = 1,
        kString = 2,
        kInteger = 3,
        kGuid = 5,
        kIntegerList = 6,
        kFloatList = 7,
        kOpenBrace = 10,
        kCloseBrace = 11,
    };
    const size_t size = bytes.size();
    const auto truncated = [&error] {
        error = ".x binary file ends inside a token";
        return false;
    };
    size_t depth = 0;
    size_t i = 16;
    while (i + 2 <= size) {
        const uint16_t token = ReadU16(bytes, i);
        i += 2;
        uint64_t count = 0;
        switch (token) {
            case kName:
            case kString:
                if (i + 4 > size) {
                    return truncated();
                }
                count = ReadU32(bytes, i);
                i += 4;
                if (count > size - i) {
                    return truncated();
                }
                i += count + (token == kString ? 2 : 0);
                break;
            case kInteger:
                if (i + 4 > size) {
                    return truncated();
                }
                count = ReadU32(bytes, i);
                i += 4;
                if (count > size) {
                    error = Format(".x file declares a count of %llu in a file of %llu bytes", count, size);
                    return false;
                }
                break;
            case kGuid:
                i += 16;
                break;
            case kIntegerList:
            case kFloatList: {
                if (i + 4 > size) {
                    return truncated();
                }
                count = ReadU32(bytes, i);
                i += 4;
                const uint64_t elementBytes = token == kFloatList && doubles ? 8 : 4;
                if (count > (size - i) / elementBytes) {
                    return truncated();
                }
                if (token == kIntegerList) {
                    for (uint64_t k = 0; k < count; ++k) {
                        const uint64_t value = ReadU32(bytes, i + k * 4);
                        if (value > size) {
                            error = Format(".x file declares a count of %llu in a file of %llu bytes", value, size);
                            return false;
                        }
                    }
                }
                i += count * elementBytes;
                break;
            }
            case kOpenBrace:
                if (++depth > ModelFileValidator::kMaxNestingDepth) {
                    error = Format(".x file nests deeper than %llu levels", ModelFileValidator::kMaxNestingDepth);
                    return false;
                }
                break;
            case kCloseBrace:
                depth = depth > 0 ? depth - 1 : 0;
                break;
            default:
                break;  // keywords and separators carry nothing
        }
    }
    return true;
}

bool CheckX(const std::string& bytes, std::string& error) {
    if (bytes.size() < 16) {
        return true;  // the importer refuses the header itself
    }
    const std::string format = bytes.substr(8, 4);
    if (format == "tzip" || format == "bzip") {
        // What they inflate to is bounded by nothing in the file.
        error = "compressed .x files are not read";
        return false;
    }
    if (format == "bin ") {
        return CheckXBinary(bytes, bytes.compare(12, 4, "0064") == 0, error);
    }
    return CheckXText(bytes, error);
}

bool StartsAsJson(const std::string& bytes) {
    size_t i = StartsWith(bytes, "\xEF\xBB\xBF") ? 3 : 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) {
        ++i;
    }
    // A glTF file is an object; an array is no glTF, but the importer picks
    // its reader by the name and parses it all the same.
    return i < bytes.size() && (bytes[i] == '{' || bytes[i] == '[');
}

// ---- ASCII scene export (.ase, .ask) --------------------------------------

// The importer indexes a mesh's vertex, texture-vertex and colour-vertex
// arrays with the numbers of its face lists as read; one past the declared
// count reads outside them (a crash, or garbage where that memory happens to
// be mapped). Each *MESH block's faces are checked against the counts it
// declared before its lists; an undeclared count is 0.
class AseScanner {
public:
    explicit AseScanner(const std::string& bytes) : m_bytes(bytes) {}

    // The next keyword after a '*' (letters, digits, '_'); false at the end.
    bool NextKeyword(std::string& keyword) {
        while (m_at < m_bytes.size()) {
            const char c = m_bytes[m_at++];
            if (c == '"') {
                while (m_at < m_bytes.size() && m_bytes[m_at++] != '"') {
                }
            } else if (c == '*') {
                const size_t start = m_at;
                while (m_at < m_bytes.size() && IsNameChar(m_bytes[m_at])) {
                    ++m_at;
                }
                keyword.assign(m_bytes, start, m_at - start);
                return true;
            }
        }
        return false;
    }

    // The whole number that follows, spaces, tabs and one "X:" label
    // skipped; a negative number reads as the largest value (the importer
    // reads it unsigned). False where no number follows on the line.
    bool NextNumber(uint64_t& value) {
        SkipBlanks();
        if (m_at < m_bytes.size() && IsNameChar(m_bytes[m_at]) && !IsDigit(m_bytes[m_at])) {
            while (m_at < m_bytes.size() && IsNameChar(m_bytes[m_at])) {
                ++m_at;
            }
            if (m_at < m_bytes.size() && m_bytes[m_at] == ':') {
                ++m_at;
            }
            SkipBlanks();
        }
        const bool negative = m_at < m_bytes.size() && m_bytes[m_at] == '-';
        if (negative) {
            ++m_at;
        }
        if (m_at >= m_bytes.size() || !IsDigit(m_bytes[m_at])) {
            return false;
        }
        value = 0;
        for (; m_at < m_bytes.size() && IsDigit(m_bytes[m_at]); ++m_at) {
            value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(m_bytes[m_at] - '0'),
                                       std::numeric_limits<uint32_t>::max());
        }
        if (m_at < m_bytes.size() && m_bytes[m_at] == ':') {
            ++m_at;
        }
        if (negative && value != 0) {
            value = std::numeric_limits<uint32_t>::max();
        }
        return true;
    }

private:
    void SkipBlanks() {
        while (m_at < m_bytes.size() && (m_bytes[m_at] == ' ' || m_bytes[m_at] == '\t')) {
            ++m_at;
        }
    }

    const std::string& m_bytes;
    size_t m_at = 0;
};

bool IsAse(const std::string& bytes) {
    size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) {
        ++i;
    }
    static constexpr char kMagic[] = "*3DSMAX_ASCIIEXPORT";
    const size_t length = sizeof(kMagic) - 1;
    if (bytes.size() - i < length) {
        return false;
    }
    for (size_t k = 0; k < length; ++k) {
        if (std::toupper(static_cast<unsigned char>(bytes[i + k])) != kMagic[k]) {
            return false;
        }
    }
    return true;
}

bool CheckAse(const std::string& bytes, std::string& error) {
    // The face lists and the count each one's indices must stay below.
    struct FaceList {
        const char* face;
        const char* count;
        const char* what;
    };
    static constexpr FaceList kLists[] = {{"MESH_FACE", "MESH_NUMVERTEX", "vertices"},
                                          {"MESH_TFACE", "MESH_NUMTVERTEX", "texture vertices"},
                                          {"MESH_CFACE", "MESH_NUMCVERTEX", "colour vertices"}};
    std::unordered_map<std::string, uint64_t> counts;
    AseScanner scanner(bytes);
    std::string keyword;
    while (scanner.NextKeyword(keyword)) {
        if (keyword == "MESH") {
            counts.clear();
            continue;
        }
        for (const FaceList& list : kLists) {
            uint64_t value = 0;
            if (keyword == list.count) {
                counts[keyword] = scanner.NextNumber(value) ? value : 0;
            } else if (keyword == list.face && scanner.NextNumber(value)) {  // the face's own number first
                const uint64_t count = counts[list.count];
                for (int corner = 0; corner < 3 && scanner.NextNumber(value); ++corner) {
                    if (value >= count) {
                        error = Format(".ase file has a face index of %llu", value) +
                                Format(" for %llu ", count) + list.what;
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

// ---- the imported scene ----------------------------------------------------

bool CheckMesh(const aiMesh& mesh, unsigned meshIndex, unsigned materialCount, std::string& error) {
    if (mesh.mNumVertices > 0 && mesh.mVertices == nullptr) {
        error = Format("mesh %llu has %llu vertices and no positions", meshIndex, mesh.mNumVertices);
        return false;
    }
    if (mesh.mNumFaces > 0 && mesh.mFaces == nullptr) {
        error = Format("mesh %llu has %llu faces and no face array", meshIndex, mesh.mNumFaces);
        return false;
    }
    if (materialCount > 0 && mesh.mMaterialIndex >= materialCount) {
        error = Format("mesh %llu names material %llu", meshIndex, mesh.mMaterialIndex);
        return false;
    }
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        if (face.mNumIndices > 0 && face.mIndices == nullptr) {
            error = Format("mesh %llu face %llu has no indices", meshIndex, f);
            return false;
        }
        for (unsigned k = 0; k < face.mNumIndices; ++k) {
            if (face.mIndices[k] >= mesh.mNumVertices) {
                error = Format("mesh %llu has a face index of %llu", meshIndex, face.mIndices[k]) +
                        Format(" for %llu vertices", mesh.mNumVertices);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool ModelFileValidator::CheckFile(const std::string& bytes, std::string& error) {
    if (StartsWith(bytes, "ply") && bytes.size() > 3 && (bytes[3] == '\n' || bytes[3] == '\r' || bytes[3] == ' ')) {
        return CheckPly(bytes, error);
    }
    if (StartsWith(bytes, "glTF")) {
        return CheckGlb(bytes, error);
    }
    if (StartsWith(bytes, "xof ")) {
        return CheckX(bytes, error);
    }
    if (IsAse(bytes)) {
        return CheckAse(bytes, error);
    }
    if (StartsAsJson(bytes)) {
        return CheckGltfJson(bytes.data(), bytes.size(), error);
    }
    return true;
}

bool ModelFileValidator::CheckScene(const aiScene& scene, std::string& error) {
    if (scene.mNumMeshes > 0 && scene.mMeshes == nullptr) {
        error = "the scene has meshes and no mesh array";
        return false;
    }
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        if (scene.mMeshes[m] == nullptr) {
            error = Format("mesh %llu is missing", m);
            return false;
        }
        if (!CheckMesh(*scene.mMeshes[m], m, scene.mNumMaterials, error)) {
            return false;
        }
    }
    std::vector<std::pair<const aiNode*, size_t>> stack;  // node, its depth
    if (scene.mRootNode != nullptr) {
        stack.emplace_back(scene.mRootNode, 1);
    }
    size_t visited = 0;
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > kMaxNodeDepth) {
            error = Format("the node hierarchy is deeper than %llu nodes", kMaxNodeDepth);
            return false;
        }
        if (++visited > kMaxNodeCount) {
            error = Format("the node hierarchy has more than %llu nodes", kMaxNodeCount);
            return false;
        }
        for (unsigned k = 0; k < node->mNumMeshes; ++k) {
            if (node->mMeshes == nullptr || node->mMeshes[k] >= scene.mNumMeshes) {
                error = Format("a node names mesh %llu of %llu", node->mMeshes ? node->mMeshes[k] : 0,
                               scene.mNumMeshes);
                return false;
            }
        }
        if (node->mNumChildren > 0 && node->mChildren == nullptr) {
            error = "a node has children and no child array";
            return false;
        }
        for (unsigned k = 0; k < node->mNumChildren; ++k) {
            if (node->mChildren[k] != nullptr) {
                stack.emplace_back(node->mChildren[k], depth + 1);
            }
        }
    }
    return true;
}

}  // namespace qv
