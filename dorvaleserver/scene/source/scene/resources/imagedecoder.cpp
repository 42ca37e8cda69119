// ImageDecoder: the header check, the decode through stb_image, and the
// allocation budget every allocation of the image library is counted
// against. The library is compiled here, its functions private to this
// file, with its allocations routed through the budget (it compiles on its
// own, outside the library's unity batches: its macros are its own).
#include <dorvalescene/resources/imagedecoder.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <dorvalescene/core/inputlimits.h>

namespace qv {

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

bool ImageDecoder::ReadHeader(std::string_view bytes, ImageHeader& out, std::string* outError) {
    out = ImageHeader{};
    if (outError != nullptr) {
        *outError = "it is not an image of a known format";
    }
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    // The PIC magic, and "PICT" at 88, as the decoder recognises the format.
    constexpr std::string_view kPicMagic("\x53\x80\xF6\x34", 4);
    if (bytes.size() >= 92 && bytes.substr(0, 4) == kPicMagic && bytes.substr(88, 4) == "PICT") {
        if (outError != nullptr) {
            *outError = "it is a Softimage PIC image, a format not read";
        }
        return false;
    }
    int width = 0;
    int height = 0;
    int components = 0;
    // A reader's header state (a JPEG's tables, a GIF's code table) only.
    AccountScope scope(kDecodeFixedBytes);
    if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                              &height, &components) == 0) {
        return false;
    }
    out = ImageHeader{width, height, components};
    return true;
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
                      header.height, static_cast<long long>(pixels), InputLimits::kMaxImagePixelsKey,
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
    out = DecodedImage{};
    outError.clear();
    if (cost != nullptr) {
        *cost = ImageDecodeCost{};
    }
    ImageHeader header;
    if (!ReadHeader(bytes, header, &outError)) {
        return false;
    }
    outError = CheckSize(header, maxPixels);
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
        AccountScope scope(DecodeBudgetBytes(header, bytes.size()));
        pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                       &width, &height, &components, 0);
        account = scope.Account();
    }
    if (cost != nullptr) {
        *cost = ImageDecodeCost{account.allowedBytes, account.peakBytes};
    }
    if (account.refused) {
        // The decoder may have gone on without the refused buffer (and even
        // succeeded on what it had): its data says more than its header, so
        // the picture is not the one the header gives.
        FreePixels(pixels);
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

}  // namespace qv
