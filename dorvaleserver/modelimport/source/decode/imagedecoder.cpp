// ImageDecoder: the header check, the decode through stb_image, and the
// allocation budget every allocation of the image library is counted
// against. The library is compiled here, its functions private to this
// file, with its allocations routed through the budget (it compiles on its
// own, outside the library's unity batches: its macros are its own).
#include <dorvalemodelimport/imagedecoder.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <systemcalls/interruptedcall.h>

namespace qv {

std::string WhatToDoAboutImageFile(FileStatus status, const ImageFileWords& words) {
    switch (status) {
        case FileStatus::kNotFound:
            return std::string("put the image at that path") + words.wherePut + ", or " + words.otherPath;
        case FileStatus::kNoAccess:
            return "make it readable by the server's user";
        case FileStatus::kNotRegular:
            return "name an image file";
        case FileStatus::kTooLarge:
            return "make it smaller (at most " + std::to_string(kMaxImageFileBytes) + " bytes)";
        default:
            return words.otherwise;
    }
}


namespace {

// One decode's account: what it may hold at once, what it holds, the most
// it held, and whether an allocation was refused.
struct DecodeAccount {
    size_t allowedBytes = 0;
    size_t heldBytes = 0;
    size_t peakBytes = 0;
    bool refused = false;
    uint64_t serial = 0;  // never 0: blocks allocated outside any decode carry 0
};

// The decode running on this thread; null outside one (every allocation
// then passes uncounted).
thread_local DecodeAccount* t_account = nullptr;
std::atomic<uint64_t> g_nextSerial{1};

// Every block the library allocates starts with its size and the serial of
// the decode it was allocated in, so that a release is credited to that
// decode only (pixels handed over are released later, by any thread).
struct alignas(16) BlockHeader {
    size_t bytes;
    uint64_t serial;
};
static_assert(sizeof(BlockHeader) == 16);

// Whether bytes more fit into account.
bool Take(DecodeAccount& account, size_t bytes) {
    if (bytes > account.allowedBytes - account.heldBytes) {
        account.refused = true;
        return false;
    }
    account.heldBytes += bytes;
    account.peakBytes = std::max(account.peakBytes, account.heldBytes);
    return true;
}

void* AllocateBlock(size_t bytes) {
    if (bytes > SIZE_MAX - sizeof(BlockHeader)) {
        return nullptr;
    }
    DecodeAccount* account = t_account;
    if (account != nullptr && !Take(*account, bytes)) {
        return nullptr;
    }
    auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
    if (block == nullptr) {
        if (account != nullptr) {
            account->heldBytes -= bytes;
        }
        return nullptr;
    }
    block->bytes = bytes;
    block->serial = account != nullptr ? account->serial : 0;
    return block + 1;
}

void FreeBlock(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    BlockHeader* block = static_cast<BlockHeader*>(pointer) - 1;
    DecodeAccount* account = t_account;
    if (account != nullptr && block->serial == account->serial) {
        account->heldBytes -= block->bytes;
    }
    std::free(block);
}

void* ReallocateBlock(void* pointer, size_t bytes) {
    if (pointer == nullptr) {
        return AllocateBlock(bytes);
    }
    if (bytes > SIZE_MAX - sizeof(BlockHeader)) {
        return nullptr;
    }
    BlockHeader* block = static_cast<BlockHeader*>(pointer) - 1;
    const size_t old = block->bytes;
    DecodeAccount* account = t_account;
    const bool counted = account != nullptr && block->serial == account->serial;
    if (counted && bytes > old && !Take(*account, bytes - old)) {
        return nullptr;
    }
    auto* moved = static_cast<BlockHeader*>(std::realloc(block, sizeof(BlockHeader) + bytes));
    if (moved == nullptr) {
        if (counted && bytes > old) {
            account->heldBytes -= bytes - old;
        }
        return nullptr;
    }
    if (counted && bytes < old) {
        account->heldBytes -= old - bytes;
    }
    moved->bytes = bytes;
    return moved + 1;
}

// Counts the calling thread's allocations against an account while it
// lives.
class AccountScope {
public:
    explicit AccountScope(size_t allowedBytes) : m_outer(t_account) {
        m_account.allowedBytes = allowedBytes;
        m_account.serial = g_nextSerial.fetch_add(1);
        t_account = &m_account;
    }
    ~AccountScope() { t_account = m_outer; }
    AccountScope(const AccountScope&) = delete;
    AccountScope& operator=(const AccountScope&) = delete;

    const DecodeAccount& Account() const { return m_account; }

private:
    DecodeAccount m_account;
    DecodeAccount* m_outer;
};

}  // namespace

}  // namespace qv

// The image library, private to this file. Softimage PIC is left out (see
// ReadHeader); images are read from memory only.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_PIC
#define STBI_NO_STDIO
#define STBI_MALLOC(bytes) ::qv::AllocateBlock(bytes)
#define STBI_REALLOC(pointer, bytes) ::qv::ReallocateBlock(pointer, bytes)
#define STBI_FREE(pointer) ::qv::FreeBlock(pointer)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace qv {

void DecodedImage::Free::operator()(uint8_t* pixels) const {
    ImageDecoder::FreePixels(pixels);
}

void ImageDecoder::FreePixels(uint8_t* pixels) {
    stbi_image_free(pixels);
}

namespace {

// Where an image's encoded bytes come from: memory, or a file the decoder
// reads through callbacks as far as it goes.
class EncodedSource {
public:
    explicit EncodedSource(std::string_view bytes) : m_bytes(bytes), m_size(bytes.size()) {}
    EncodedSource(int fd, uint64_t fileBytes) : m_fd(fd), m_size(fileBytes) {}

    uint64_t Size() const { return m_size; }
    // The encoded bytes a decode of header may hold at once: all of them in
    // memory; of a file, read as the decoder goes, at most what the header's
    // picture takes stored without compression (only a PNG gathers its
    // data, and a longer file is data the picture does not need).
    uint64_t HeldBytes(const ImageHeader& header) const {
        if (m_fd < 0) {
            return m_size;
        }
        const uint64_t pixels =
            static_cast<uint64_t>(std::max(header.width, 0)) * static_cast<uint64_t>(std::max(header.height, 0));
        const uint64_t stored = ImageDecoder::kDecodeFixedBytes + pixels * ImageDecoder::kStoredBytesPerPixel +
                                static_cast<uint64_t>(std::max(header.height, 0));
        return std::min(m_size, stored);
    }
    uint64_t FurthestRead() const { return m_furthest; }

    // The first size bytes (fewer when the source is shorter), for magic
    // numbers.
    std::string Prefix(size_t size) {
        if (m_fd < 0) {
            return std::string(m_bytes.substr(0, size));
        }
        std::string prefix(static_cast<size_t>(std::min<uint64_t>(size, m_size)), '\0');
        size_t got = 0;
        while (got < prefix.size()) {
            const auto count = RetryInterrupted("pread", [&] {
                return ::pread(m_fd, prefix.data() + got, prefix.size() - got, static_cast<off_t>(got));
            });
            if (count.Failed() || count.Get() == 0) {
                break;
            }
            got += static_cast<size_t>(count.Get());
        }
        prefix.resize(got);
        Note(got);
        return prefix;
    }

    int Info(int& width, int& height, int& components) {
        if (m_fd < 0) {
            return stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(m_bytes.data()),
                                         static_cast<int>(m_bytes.size()), &width, &height, &components);
        }
        Rewind();
        return stbi_info_from_callbacks(&kCallbacks, this, &width, &height, &components);
    }

    stbi_uc* Load(int& width, int& height, int& components) {
        if (m_fd < 0) {
            return stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(m_bytes.data()),
                                         static_cast<int>(m_bytes.size()), &width, &height, &components, 0);
        }
        Rewind();
        return stbi_load_from_callbacks(&kCallbacks, this, &width, &height, &components, 0);
    }

private:
    // Reads of the file go through a buffer of this many bytes: the decoder
    // asks for a hundred bytes or so at a time.
    static constexpr size_t kBufferBytes = size_t{64} << 10;

    void Rewind() {
        m_position = 0;
        m_buffered = 0;
        m_bufferStart = 0;
        m_ended = false;
    }
    void Note(uint64_t end) { m_furthest = std::max(m_furthest, end); }

    static int ReadCallback(void* user, char* data, int size) {
        auto& source = *static_cast<EncodedSource*>(user);
        size_t given = 0;
        while (given < static_cast<size_t>(std::max(size, 0))) {
            if (source.m_position >= source.m_bufferStart + source.m_buffered) {
                if (!source.Fill()) {
                    break;
                }
            }
            const size_t offset = static_cast<size_t>(source.m_position - source.m_bufferStart);
            const size_t take = std::min(static_cast<size_t>(size) - given, source.m_buffered - offset);
            std::memcpy(data + given, source.m_buffer.data() + offset, take);
            given += take;
            source.m_position += take;
        }
        return static_cast<int>(given);
    }
    static void SkipCallback(void* user, int count) {
        auto& source = *static_cast<EncodedSource*>(user);
        // The decoder skips back by a negative count at times (stbi's
        // contract allows it); never before the start.
        if (count < 0 && static_cast<uint64_t>(-static_cast<int64_t>(count)) > source.m_position) {
            source.m_position = 0;
        } else {
            source.m_position = static_cast<uint64_t>(static_cast<int64_t>(source.m_position) + count);
        }
        source.m_ended = source.m_position >= source.m_size;
    }
    static int EofCallback(void* user) {
        auto& source = *static_cast<EncodedSource*>(user);
        return source.m_ended || source.m_position >= source.m_size ? 1 : 0;
    }

    // Reads the next bytes at m_position into the buffer; false at the end
    // of the file (or what fileBytes says it is) or on a failed read.
    bool Fill() {
        if (m_position >= m_size) {
            m_ended = true;
            return false;
        }
        if (m_buffer.empty()) {
            m_buffer.resize(kBufferBytes);
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferBytes, m_size - m_position));
        const auto count = RetryInterrupted(
            "pread", [&] { return ::pread(m_fd, m_buffer.data(), want, static_cast<off_t>(m_position)); });
        if (count.Failed() || count.Get() == 0) {
            m_ended = true;
            return false;
        }
        m_bufferStart = m_position;
        m_buffered = static_cast<size_t>(count.Get());
        Note(m_bufferStart + m_buffered);
        return true;
    }

    static constexpr stbi_io_callbacks kCallbacks = {ReadCallback, SkipCallback, EofCallback};

    std::string_view m_bytes;
    int m_fd = -1;
    uint64_t m_size = 0;
    uint64_t m_position = 0;
    std::string m_buffer;
    uint64_t m_bufferStart = 0;
    size_t m_buffered = 0;
    bool m_ended = false;
    uint64_t m_furthest = 0;
};

bool ReadHeaderFrom(EncodedSource& source, ImageHeader& out, std::string* outError) {
    out = ImageHeader{};
    if (outError != nullptr) {
        *outError = "it is not an image of a known format";
    }
    if (source.Size() == 0 || source.Size() > static_cast<uint64_t>(INT_MAX)) {
        return false;
    }
    // The PIC magic, and "PICT" at 88, as the decoder recognises the format.
    constexpr std::string_view kPicMagic("\x53\x80\xF6\x34", 4);
    const std::string prefix = source.Prefix(92);
    if (prefix.size() >= 92 && std::string_view(prefix).substr(0, 4) == kPicMagic &&
        std::string_view(prefix).substr(88, 4) == "PICT") {
        if (outError != nullptr) {
            *outError = "it is a Softimage PIC image, a format not read";
        }
        return false;
    }
    int width = 0;
    int height = 0;
    int components = 0;
    // A reader's header state (a JPEG's tables, a GIF's code table) only.
    AccountScope scope(ImageDecoder::kDecodeFixedBytes);
    if (source.Info(width, height, components) == 0) {
        return false;
    }
    out = ImageHeader{width, height, components};
    return true;
}

bool DecodeFrom(EncodedSource& source, int64_t maxPixels, bool flipRows, DecodedImage& out, std::string& outError,
                const ImageDecoder::Admit& admit, ImageDecodeCost* cost) {
    out = DecodedImage{};
    outError.clear();
    if (cost != nullptr) {
        *cost = ImageDecodeCost{};
    }
    ImageHeader header;
    if (!ReadHeaderFrom(source, header, &outError)) {
        return false;
    }
    outError = ImageDecoder::CheckSize(header, maxPixels);
    if (!outError.empty()) {
        return false;
    }
    if (admit && !admit(header, outError)) {
        return false;
    }
    stbi_set_flip_vertically_on_load_thread(flipRows ? 1 : 0);
    int width = 0;
    int height = 0;
    int components = 0;
    stbi_uc* pixels = nullptr;
    DecodeAccount account;
    {
        AccountScope scope(ImageDecoder::DecodeBudgetBytes(header, static_cast<size_t>(source.HeldBytes(header))));
        pixels = source.Load(width, height, components);
        account = scope.Account();
    }
    if (cost != nullptr) {
        *cost = ImageDecodeCost{account.allowedBytes, account.peakBytes};
    }
    if (account.refused) {
        // The decoder may have gone on without the refused buffer (and even
        // succeeded on what it had): its data says more than its header, so
        // the picture is not the one the header gives.
        ImageDecoder::FreePixels(pixels);
        char text[256];
        std::snprintf(text, sizeof(text),
                      "its data would need more memory than its header's %d x %d pixels (%zu bytes at most): "
                      "it inflates past what the header declares",
                      header.width, header.height, account.allowedBytes);
        outError = text;
        return false;
    }
    if (pixels == nullptr) {
        const char* reason = stbi_failure_reason();
        outError = std::string("it does not decode: ") + (reason != nullptr ? reason : "unknown reason");
        return false;
    }
    out.pixels.reset(pixels);
    out.header = ImageHeader{width, height, components};
    // The header promised this size; a decoder that read otherwise is not
    // trusted with the bound.
    if (width != header.width || height != header.height) {
        char text[160];
        std::snprintf(text, sizeof(text), "it decodes to %d x %d pixels, its header gave %d x %d", width, height,
                      header.width, header.height);
        outError = text;
        out = DecodedImage{};
        return false;
    }
    return true;
}

}  // namespace

bool ImageDecoder::ReadHeader(std::string_view bytes, ImageHeader& out, std::string* outError) {
    EncodedSource source(bytes);
    return ReadHeaderFrom(source, out, outError);
}

std::string ImageDecoder::CheckSize(const ImageHeader& header, int64_t maxPixels) {
    char text[256];
    if (header.width <= 0 || header.height <= 0) {
        std::snprintf(text, sizeof(text), "its header gives %d x %d pixels", header.width, header.height);
        return text;
    }
    if (header.width > kMaxSide || header.height > kMaxSide) {
        std::snprintf(text, sizeof(text), "it is %d x %d pixels, more than %d on a side", header.width,
                      header.height, kMaxSide);
        return text;
    }
    // Both sides are at most 2^14: the product fits easily.
    const int64_t pixels = int64_t{header.width} * header.height;
    if (pixels > maxPixels) {
        std::snprintf(text, sizeof(text), "it is %d x %d pixels (%lld), more than %s (%lld)", header.width,
                      header.height, static_cast<long long>(pixels), kMaxImagePixelsKey,
                      static_cast<long long>(maxPixels));
        return text;
    }
    return "";
}

size_t ImageDecoder::DecodeBudgetBytes(const ImageHeader& header, size_t encodedBytes) {
    const uint64_t pixels =
        static_cast<uint64_t>(std::max(header.width, 0)) * static_cast<uint64_t>(std::max(header.height, 0));
    size_t budget = kDecodeFixedBytes;
    size_t part = 0;
    if (__builtin_mul_overflow(pixels, uint64_t{kDecodeBytesPerPixel}, &part) ||
        __builtin_add_overflow(budget, part, &budget) ||
        __builtin_mul_overflow(encodedBytes, kDecodeBytesPerEncodedByte, &part) ||
        __builtin_add_overflow(budget, part, &budget)) {
        return SIZE_MAX;
    }
    return budget;
}

bool ImageDecoder::Decode(std::string_view bytes, int64_t maxPixels, bool flipRows, DecodedImage& out,
                          std::string& outError, const Admit& admit, ImageDecodeCost* cost) {
    EncodedSource source(bytes);
    return DecodeFrom(source, maxPixels, flipRows, out, outError, admit, cost);
}

bool ImageDecoder::DecodeFile(int fd, uint64_t fileBytes, int64_t maxPixels, bool flipRows, DecodedImage& out,
                              std::string& outError, const Admit& admit, ImageDecodeCost* cost, uint64_t* bytesRead) {
    EncodedSource source(fd, fileBytes);
    const bool decoded = DecodeFrom(source, maxPixels, flipRows, out, outError, admit, cost);
    if (bytesRead != nullptr) {
        *bytesRead = source.FurthestRead();
    }
    return decoded;
}

}  // namespace qv
