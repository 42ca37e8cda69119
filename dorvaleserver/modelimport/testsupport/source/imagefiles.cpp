// Encoded images made by rule: the image library's writers where it has
// one, hand-written encoders (RLE, LZW, raw) where it has none, and the
// headers of each format written field by field.
#include <dorvalemodelimporttestsupport/imagefiles.h>

#include <stb_image_write.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qv::test {
namespace {

// The one colour of the whole images.
constexpr uint8_t kRed = 200;
// The run packets of the TGA images below spell these colours out again in hex (0x32, 0x64, 0xC8),
// so a change here has to be made there too.
constexpr uint8_t kGreen = 100;
constexpr uint8_t kBlue = 50;

// Low byte first. Bits above the lowest 16 are dropped, so 65537 is written as 1: a size field of
// 16 bits cannot state more than 65535.
void Put16Le(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
// The low half goes first: 0x11223344 becomes 44 33 22 11.
void Put32Le(std::string& out, uint32_t value) {
    Put16Le(out, value & 0xFFFF);
    Put16Le(out, value >> 16);
}
// High byte first, for PNG, PSD, JPEG and PIC; the bits above 16 are dropped here as well.
void Put16Be(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}
void Put32Be(std::string& out, uint32_t value) {
    Put16Be(out, value >> 16);
    Put16Be(out, value & 0xFFFF);
}

// The CRC of PNG chunks, worked out bit by bit without a table. The cast to uint8_t keeps bytes
// from 0x80 up from being sign-extended into the upper bits of crc.
uint32_t PngCrc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // 0 - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// The length counts the data alone, while the CRC covers the type and the data; type must have at
// least four characters.
void PutPngChunk(std::string& out, const char* type, const std::string& data) {
    Put32Be(out, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    Put32Be(out, PngCrc32(typed));
}

// The image writer's callback: it may come many times for one image, so it appends to the string
// that context points to.
void AppendWritten(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::vector<uint8_t> RgbPixels(int32_t width, int32_t height) {
    // Widened before multiplying, so that the product is not worked out in 32 bits.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = kRed;
        pixels[i + 1] = kGreen;
        pixels[i + 2] = kBlue;
    }
    return pixels;
}

// Everything up to and including the compression word, 40 bytes. A decodable file goes on with a
// 16-bit byte count for every row of every channel, then the packed rows; the callers add both.
std::string PsdHeader(int32_t width, int32_t height) {
    std::string out = "8BPS";
    Put16Be(out, 1);
    out.append(6, '\0');
    Put16Be(out, 3);  // channels
    // PSD states the height before the width.
    Put32Be(out, static_cast<uint32_t>(height));
    Put32Be(out, static_cast<uint32_t>(width));
    Put16Be(out, 8);  // bits a channel
    Put16Be(out, 3);  // RGB
    Put32Be(out, 0);  // colour mode data
    Put32Be(out, 0);  // image resources
    Put32Be(out, 0);  // layers and masks
    Put16Be(out, 1);  // RLE
    return out;
}

// One row of width bytes of value, PackBits: repeat runs of up to 128.
std::string PackBitsRow(int32_t width, uint8_t value) {
    std::string row;
    for (int32_t left = width; left > 0;) {
        const int32_t run = left < 128 ? left : 128;
        if (run == 1) {
            row.push_back(0);  // a literal of one byte
        } else {
            // A count byte n above 128 repeats the next byte 257 - n times: a width of 300 gives
            // runs of 128, 128 and 44, with count bytes 129, 129 and 213. 128 itself means no
            // operation, which runs of 2 to 128 never produce.
            row.push_back(static_cast<char>(257 - run));
        }
        row.push_back(static_cast<char>(value));
        left -= run;
    }
    return row;
}

// Screen and image descriptor state the same size, and the colour is palette entry 0, the index
// GifPixels writes. The LZW data and the closing ";" are the caller's to add.
std::string GifHeader(int32_t width, int32_t height) {
    std::string out = "GIF89a";
    Put16Le(out, static_cast<uint32_t>(width));
    Put16Le(out, static_cast<uint32_t>(height));
    // The top bit announces the global table and the low three bits, 1 here, give its size as
    // 2^(1+1) = 4 entries, the 12 bytes of palette.
    out.push_back(static_cast<char>(0x81));  // a global table of 4 colours
    out.push_back(0);                        // background
    out.push_back(0);                        // aspect
    const uint8_t palette[] = {kRed, kGreen, kBlue, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    out.append(reinterpret_cast<const char*>(palette), sizeof(palette));
    out.push_back(0x2C);  // the image
    Put16Le(out, 0);
    Put16Le(out, 0);
    Put16Le(out, static_cast<uint32_t>(width));
    Put16Le(out, static_cast<uint32_t>(height));
    out.push_back(0);  // no local table, not interlaced
    return out;
}

// LZW codes of 3 bits (minimum code size 2: clear 4, end 5), least
// significant bit first. A clear before every two pixels keeps the table,
// and so the code width, from growing.
std::string GifPixels(int64_t pixels) {
    std::string packed;
    uint32_t buffer = 0;
    int bits = 0;
    // At most 7 bits are left over between calls, so buffer never holds more than 10. Four pixels
    // make the codes 4 0 0 4 0 0 5, 21 bits, packed as the bytes 04 08 14.
    const auto put = [&](uint32_t code) {
        buffer |= code << bits;
        bits += 3;
        while (bits >= 8) {
            packed.push_back(static_cast<char>(buffer & 0xFF));
            buffer >>= 8;
            bits -= 8;
        }
    };
    for (int64_t done = 0; done < pixels; done += 2) {
        put(4);
        put(0);
        // An odd count ends in a group of one pixel.
        if (done + 1 < pixels) {
            put(0);
        }
    }
    put(5);
    // The end code seldom stops on a byte boundary; without this its last bits would be lost.
    if (bits > 0) {
        packed.push_back(static_cast<char>(buffer & 0xFF));
    }
    std::string out;
    out.push_back(2);  // minimum code size
    // GIF data goes in sub-blocks of at most 255 bytes, each after its length byte; the zero
    // length after the loop ends the list.
    for (size_t at = 0; at < packed.size(); at += 255) {
        const size_t size = packed.size() - at < 255 ? packed.size() - at : 255;
        out.push_back(static_cast<char>(size));
        out += packed.substr(at, size);
    }
    out.push_back(0);
    return out;
}

std::string BmpHeader(int32_t width, int32_t height) {
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, rounded up to 16.
    const uint32_t rowBytes = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
    std::string out = "BM";
    Put32Le(out, 54 + rowBytes * static_cast<uint32_t>(height));
    Put32Le(out, 0);
    // The pixels start after the file header of 14 bytes and the info header of 40, whose own size
    // is the next field.
    Put32Le(out, 54);
    Put32Le(out, 40);
    Put32Le(out, static_cast<uint32_t>(width));
    Put32Le(out, static_cast<uint32_t>(height));
    Put16Le(out, 1);   // planes
    Put16Le(out, 24);  // bits a pixel
    Put32Le(out, 0);   // no compression
    Put32Le(out, 0);
    Put32Le(out, 2835);
    Put32Le(out, 2835);
    Put32Le(out, 0);
    Put32Le(out, 0);
    return out;
}

// The start-of-image marker and a baseline frame header, enough to state a size: there are no
// tables and no scan, so it cannot be decoded.
std::string JpegHeader(int32_t width, int32_t height) {
    std::string out = "\xFF\xD8\xFF\xC0";
    // The segment's length counts itself: 2 + 1 + 2 + 2 + 1 bytes, and 3 for each of the 3
    // components.
    Put16Be(out, 17);
    out.push_back(8);
    Put16Be(out, static_cast<uint32_t>(height));
    Put16Be(out, static_cast<uint32_t>(width));
    out.push_back(3);
    for (char id = 1; id <= 3; ++id) {
        out.push_back(id);
        // Sampling of 1 by 1, so no component is subsampled.
        out.push_back(0x11);
        out.push_back(0);
    }
    return out;
}

// The magic number and 84 skipped bytes put "PICT" at offset 88. Unlike PSD and JPEG, the width
// comes first.
std::string PicHeader(int32_t width, int32_t height) {
    std::string out = "\x53\x80\xF6\x34";
    out.append(84, '\0');  // version and comment
    out += "PICT";
    Put16Be(out, static_cast<uint32_t>(width));
    Put16Be(out, static_cast<uint32_t>(height));
    out.append(8, '\0');  // ratio, fields, padding
    // One packet: not chained, 8 bits, uncompressed, red, green and blue.
    out.push_back(0);
    out.push_back(8);
    out.push_back(0);
    // The top three bits select red, green and blue, in the order RgbPixels lays them out, so raw
    // pixels can follow directly.
    out.push_back(static_cast<char>(0xE0));
    return out;
}

std::string HdrHeader(int32_t width, int32_t height) {
    char size[64];
    // The height comes first: -Y then +X means rows from top to bottom, each from left to right.
    // Two 10-digit sizes still fit in the buffer.
    std::snprintf(size, sizeof(size), "-Y %d +X %d\n", height, width);
    return std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n") + size;
}

std::string PnmHeader(int32_t width, int32_t height) {
    char header[64];
    std::snprintf(header, sizeof(header), "P6\n%d %d\n255\n", width, height);
    return header;
}

// Deflates what write hands it, chunk by chunk (zeros past the picture
// need not be held whole): zlib's format, or the raw stream.
class Deflater {
public:
    // Negative window bits make zlib write a bare deflate stream, without its header and checksum,
    // which the CgBI variant needs.
    explicit Deflater(bool raw) {
        m_stream.zalloc = Z_NULL;
        m_stream.zfree = Z_NULL;
        m_stream.opaque = Z_NULL;
        deflateInit2(&m_stream, Z_BEST_COMPRESSION, Z_DEFLATED, raw ? -15 : 15, 9, Z_DEFAULT_STRATEGY);
    }
    ~Deflater() { deflateEnd(&m_stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Output may stay inside zlib after this; only Finish brings all of it out.
    void Write(const std::string& bytes) { Run(bytes, Z_NO_FLUSH); }
    // The same block of 1 MiB is fed again and again, so the memory held does not grow with count,
    // apart from the compressed output. 2.5 MiB goes as 1, 1 and 0.5.
    void WriteZeros(uint64_t count) {
        const std::string zeros(1 << 20, '\0');
        for (; count > 0;) {
            const size_t part = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
            Write(zeros.substr(0, part));
            count -= part;
        }
    }
    // Ends the stream and moves the result out, so it is called once, after the last Write.
    std::string Finish() {
        Run("", Z_FINISH);
        return std::move(m_out);
    }

private:
    // zlib reads its input through a non-const pointer but does not change it, hence the
    // const_cast. The pointer is used only during this call, so bytes may be a temporary.
    void Run(const std::string& bytes, int flush) {
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        m_stream.avail_in = static_cast<uInt>(bytes.size());
        char buffer[1 << 14];
        do {
            m_stream.next_out = reinterpret_cast<Bytef*>(buffer);
            m_stream.avail_out = sizeof(buffer);
            deflate(&m_stream, flush);
            // Only the filled part of the buffer is kept. A completely full buffer means that more
            // output may be waiting, so the loop goes round again.
            m_out.append(buffer, sizeof(buffer) - m_stream.avail_out);
        } while (m_stream.avail_out == 0 || (flush == Z_FINISH && m_stream.avail_in != 0));
    }

    z_stream m_stream{};
    std::string m_out;
};

// Samples per pixel, not colours: a palette image stores one index. Type 6 takes the default.
int PngChannels(int colorType) {
    switch (colorType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    default: return 4;
    }
}

// The TGA header of a run-length true-colour image.
std::string TgaRleHeader(int32_t width, int32_t height) {
    // No image ID and no colour map. The 9 zeros after the type are the unused colour map fields
    // and the origin, for a header of 18 bytes in all.
    std::string out(2, '\0');
    out.push_back(10);
    out.append(9, '\0');
    Put16Le(out, static_cast<uint32_t>(width));
    Put16Le(out, static_cast<uint32_t>(height));
    out.push_back(24);
    out.push_back(0);
    return out;
}

// RLE scanlines of a Radiance image of width (8 to 32767) pixels: each
// component a run of one value.
std::string HdrRleScanline(int32_t width) {
    std::string line;
    // Two bytes of 2 and the width, high byte first, mark a run-length scanline. The width's top
    // bit must be clear, which is why it stops at 32767.
    line.push_back(2);
    line.push_back(2);
    line.push_back(static_cast<char>((width >> 8) & 0xFF));
    line.push_back(static_cast<char>(width & 0xFF));
    for (int component = 0; component < 4; ++component) {
        for (int32_t left = width; left > 0;) {
            const int32_t run = std::min<int32_t>(left, 127);
            // Count bytes above 128 are runs of up to 127: a width of 200 gives 127 and 73,
            // written as 255 and 201, for each of the four components.
            line.push_back(static_cast<char>(128 + run));
            // The fourth component is the shared exponent: 128 scales the mantissas by 1/256, so
            // each colour is about 0.39.
            line.push_back(static_cast<char>(component == 3 ? 128 : 100));
            left -= run;
        }
    }
    return line;
}

}  // namespace

// The filtered rows are compressed first, since the IDAT chunks need the finished stream; then the
// chunks are laid out in the order PNG requires.
std::string MakePng(const PngShape& shape) {
    const int channels = PngChannels(shape.colorType);
    const uint64_t bitsPerPixel = static_cast<uint64_t>(channels) * static_cast<uint64_t>(shape.bitDepth);
    Deflater deflater(shape.cgbi);
    // Adam7's passes, or the whole image as one pass.
    struct Pass {
        // The first pixel of a pass and its steps across and down.
        int x0, y0, dx, dy;
    };
    const std::vector<Pass> passes = shape.interlaced
                                         ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                                         : std::vector<Pass>{{0, 0, 1, 1}};
    for (const Pass& pass : passes) {
        // Rounded up, and zero when the image ends before the pass starts: with x0 = 4 and dx = 8,
        // a width of 5 gives one column and a width of 4 none.
        const int64_t columns = shape.width > pass.x0 ? (shape.width - pass.x0 + pass.dx - 1) / pass.dx : 0;
        const int64_t rows = shape.height > pass.y0 ? (shape.height - pass.y0 + pass.dy - 1) / pass.dy : 0;
        // An empty pass adds nothing to the stream, not even filter bytes; writing them would
        // shift every later row.
        if (columns == 0 || rows == 0) {
            continue;
        }
        // Filter 0, then the row's bytes: a mid grey (palette index 0).
        std::string row(1 + static_cast<size_t>((columns * bitsPerPixel + 7) / 8),
                        shape.colorType == 3 ? '\0' : '\x80');
        // The constructor filled this byte with the pixel value too; it has to be the filter type.
        row[0] = '\0';
        for (int64_t y = 0; y < rows; ++y) {
            deflater.Write(row);
        }
    }
    // Written to the same stream as the rows, so the zeros pass for picture data until a reader
    // counts the bytes against the header.
    deflater.WriteZeros(shape.extraBytes);
    const std::string compressed = deflater.Finish();

    std::string out = "\x89PNG\r\n\x1a\n";
    if (shape.cgbi) {
        // This chunk has to come before IHDR. Its data holds a zero byte, so the length is given
        // explicitly.
        PutPngChunk(out, "CgBI", std::string("\x50\x00\x20\x06", 4));
    }
    std::string header;
    Put32Be(header, static_cast<uint32_t>(shape.width));
    Put32Be(header, static_cast<uint32_t>(shape.height));
    header.push_back(static_cast<char>(shape.bitDepth));
    header.push_back(static_cast<char>(shape.colorType));
    header.push_back(0);  // deflate
    header.push_back(0);  // filter method
    header.push_back(shape.interlaced ? 1 : 0);
    PutPngChunk(out, "IHDR", header);
    if (shape.colorType == 3) {
        // One grey entry is enough, as every index in the rows is 0.
        PutPngChunk(out, "PLTE", std::string("\x80\x80\x80", 3));
    }
    // In chunks of 64 KiB, as encoders write them.
    for (size_t at = 0; at < compressed.size(); at += 65536) {
        // Each piece has its own length and CRC, and readers join them again: 150000 bytes become
        // 65536, 65536 and 18928.
        PutPngChunk(out, "IDAT", compressed.substr(at, 65536));
    }
    PutPngChunk(out, "IEND", "");
    return out;
}

// The header states width x height in every case; only the data after it grows. PSD divides by
// height and HDR by width, so those must not be zero, and HDR needs a width of 8 to 32767.
std::string MakeOverfullImage(ImageFileFormat format, int32_t width, int32_t height, uint64_t extraPixels) {
    switch (format) {
    case ImageFileFormat::Png: {
        PngShape shape;
        shape.width = width;
        shape.height = height;
        shape.extraBytes = extraPixels;
        return MakePng(shape);
    }
    case ImageFileFormat::TgaRle: {
        // Runs of 128 pixels for the picture and far past it.
        std::string out = TgaRleHeader(width, height);
        // Rounded up past the wanted total: 4 x 4 pixels and 1000 more are 1016, which gives 8
        // runs, or 1024 pixels.
        const uint64_t runs = (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) + extraPixels) / 128 + 1;
        for (uint64_t i = 0; i < runs; ++i) {
            // 0xFF is a run of 128 pixels, followed by its colour as blue, green, red.
            out += std::string("\xFF\x32\x64\xC8", 4);
        }
        return out;
    }
    case ImageFileFormat::PsdRle: {
        // Each row's runs claim the row and extraPixels / rows more.
        std::string out = PsdHeader(width, height);
        // Capped because PackBitsRow counts in int32_t. With 4 x 4 pixels and 1000 more, each row
        // claims 4 + 250 = 254.
        const int32_t claimed = static_cast<int32_t>(
            std::min<uint64_t>(INT32_MAX, static_cast<uint64_t>(width) + extraPixels / static_cast<uint64_t>(height)));
        const std::string row = PackBitsRow(claimed, kRed);
        std::string data;
        for (int channel = 0; channel < 3; ++channel) {
            for (int32_t y = 0; y < height; ++y) {
                // The count field has 16 bits, so a longer row states 65535 while its data still
                // goes in whole. All counts come before the first row, hence the separate string.
                Put16Be(out, static_cast<uint32_t>(std::min<size_t>(row.size(), 0xFFFF)));
                data += row;
            }
        }
        return out + data;
    }
    case ImageFileFormat::Gif:
        // The extra pixels come before the end code, so they belong to the image's own LZW stream
        // and not to data after it.
        return GifHeader(width, height) +
               GifPixels(static_cast<int64_t>(width) * height + static_cast<int64_t>(extraPixels)) + ";";
    case ImageFileFormat::Hdr: {
        // A scanline for every row and extraPixels / width rows more.
        std::string out = HdrHeader(width, height);
        const std::string line = HdrRleScanline(width);
        // A width of 8, a height of 2 and 80 extra pixels make 2 + 10 = 12 scanlines.
        const uint64_t lines = static_cast<uint64_t>(height) + extraPixels / static_cast<uint64_t>(width);
        out.reserve(out.size() + line.size() * lines);
        for (uint64_t i = 0; i < lines; ++i) {
            out += line;
        }
        return out;
    }
    // For these formats extraPixels counts bytes.
    case ImageFileFormat::Jpeg:
    case ImageFileFormat::Bmp:
    case ImageFileFormat::Pnm:
    case ImageFileFormat::Pic:
        // Raw or self-delimited: the picture, then data past its end.
        return MakeImageFile(format, width, height) + std::string(static_cast<size_t>(extraPixels), '\x11');
    }
    return "";
}

const std::vector<ImageFileKind>& ImageFileKinds() {
    // Built on the first call and kept, so the reference stays valid for later callers. PIC alone
    // sets read to false.
    static const std::vector<ImageFileKind> kinds = {
        {ImageFileFormat::Png, "PNG"},  {ImageFileFormat::TgaRle, "TGA RLE"}, {ImageFileFormat::PsdRle, "PSD RLE"},
        {ImageFileFormat::Gif, "GIF"},  {ImageFileFormat::Bmp, "BMP"},        {ImageFileFormat::Jpeg, "JPEG"},
        {ImageFileFormat::Pnm, "PNM"},  {ImageFileFormat::Hdr, "HDR"},        {ImageFileFormat::Pic, "PIC", false},
    };
    return kinds;
}

// The pixels are held whole here, so this is for sizes that fit in memory; MakeImageHeader is the
// one for huge sizes.
std::string MakeImageFile(ImageFileFormat format, int32_t width, int32_t height) {
    const std::vector<uint8_t> rgb = RgbPixels(width, height);
    std::string out;
    switch (format) {
    case ImageFileFormat::Png:
        stbi_write_png_to_func(AppendWritten, &out, width, height, 3, rgb.data(), width * 3);
        return out;
    case ImageFileFormat::TgaRle:
        // A global switch of the image library: it stays set for every later TGA written in the
        // process.
        stbi_write_tga_with_rle = 1;
        stbi_write_tga_to_func(AppendWritten, &out, width, height, 3, rgb.data());
        return out;
    case ImageFileFormat::Bmp:
        stbi_write_bmp_to_func(AppendWritten, &out, width, height, 3, rgb.data());
        return out;
    case ImageFileFormat::Jpeg:
        stbi_write_jpg_to_func(AppendWritten, &out, width, height, 3, rgb.data(), 90);
        return out;
    case ImageFileFormat::Hdr: {
        // The decoder maps radiance to 8 bits with a gamma of 2.2: these
        // decode to the same colour as the other formats.
        std::vector<float> linear(rgb.size());
        for (size_t i = 0; i < rgb.size(); ++i) {
            // The inverse of that gamma: 200 becomes (200 / 255)^2.2, about 0.586.
            linear[i] = std::pow(static_cast<float>(rgb[i]) / 255.0f, 2.2f);
        }
        stbi_write_hdr_to_func(AppendWritten, &out, width, height, 3, linear.data());
        return out;
    }
    case ImageFileFormat::PsdRle: {
        out = PsdHeader(width, height);
        const uint8_t values[] = {kRed, kGreen, kBlue};
        std::string data;
        // PSD stores whole channels one after another, not pixels, so a row of one channel is a
        // single repeated value and is packed once.
        for (const uint8_t value : values) {
            const std::string row = PackBitsRow(width, value);
            for (int32_t y = 0; y < height; ++y) {
                Put16Be(out, static_cast<uint32_t>(row.size()));
                data += row;
            }
        }
        return out + data;
    }
    case ImageFileFormat::Gif:
        // Widened before multiplying, so that large sizes do not overflow int32_t.
        return GifHeader(width, height) + GifPixels(int64_t{width} * height) + ";";
    case ImageFileFormat::Pnm:
        out = PnmHeader(width, height);
        out.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
        return out;
    case ImageFileFormat::Pic:
        out = PicHeader(width, height);
        out.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
        return out;
    }
    return out;
}

// No pixels are allocated, so any size costs the same few bytes. The sizes of TGA, GIF, JPEG and
// PIC go into 16-bit fields and must stay within 65535.
std::string MakeImageHeader(ImageFileFormat format, int32_t width, int32_t height) {
    // A few bytes of a picture after each header, which the header promises
    // to be far more.
    const std::string some(16, '\x11');
    switch (format) {
    case ImageFileFormat::Png: {
        std::string out = "\x89PNG\r\n\x1a\n";
        std::string header;
        Put32Be(header, static_cast<uint32_t>(width));
        Put32Be(header, static_cast<uint32_t>(height));
        // The length is explicit because the string holds zero bytes, at which a plain literal
        // would end.
        header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
        PutPngChunk(out, "IHDR", header);
        // The chunk's CRC is right, but its bytes are no zlib stream: the size can be read and the
        // picture cannot be decoded.
        PutPngChunk(out, "IDAT", some);
        PutPngChunk(out, "IEND", "");
        return out;
    }
    case ImageFileFormat::TgaRle: {
        std::string out(2, '\0');
        out.push_back(10);  // run-length true colour
        out.append(9, '\0');
        Put16Le(out, static_cast<uint32_t>(width));
        Put16Le(out, static_cast<uint32_t>(height));
        out.push_back(24);
        out.push_back(0);
        // One run of 128 pixels, again and again.
        for (int i = 0; i < 4; ++i) {
            out += std::string("\xFF\x32\x64\xC8", 4);
        }
        return out;
    }
    case ImageFileFormat::PsdRle:
        return PsdHeader(width, height) + some;
    case ImageFileFormat::Gif:
        // Four pixels whatever the size stated, and no closing ";".
        return GifHeader(width, height) + GifPixels(4);
    case ImageFileFormat::Bmp:
        return BmpHeader(width, height) + some;
    case ImageFileFormat::Jpeg:
        return JpegHeader(width, height) + some;
    case ImageFileFormat::Pnm:
        return PnmHeader(width, height) + some;
    case ImageFileFormat::Hdr:
        return HdrHeader(width, height) + some;
    case ImageFileFormat::Pic:
        return PicHeader(width, height) + some;
    }
    return "";
}

std::string MakeGlbWithEmbeddedImage(const std::string& png) {
    // Three vertices of three 4-byte floats, and the offset at which the image starts.
    std::string binary(36, '\0');
    const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::memcpy(binary.data(), positions, sizeof(positions));
    binary += png;
    // GLB chunks must be a multiple of 4 bytes long: 36 + 70 = 106 grows to 108. The padding comes
    // before the JSON is built, so the buffer's length includes it, while the image's view keeps
    // png.size().
    while (binary.size() % 4 != 0) {
        binary.push_back('\0');
    }
    std::string json = R"({"asset": {"version": "2.0"}, "buffers": [{"byteLength": )" + std::to_string(binary.size()) +
                       R"(}], "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 36}, )"
                       R"({"buffer": 0, "byteOffset": 36, "byteLength": )" +
                       std::to_string(png.size()) +
                       R"(}], "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3", )"
                       R"("min": [0, 0, 0], "max": [1, 1, 0]}], "images": [{"bufferView": 1, "mimeType": "image/png"}], )"
                       R"("textures": [{"source": 0}], )"
                       R"("materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}], )"
                       R"("meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "material": 0}]}], )"
                       R"("nodes": [{"mesh": 0}], "scenes": [{"nodes": [0]}], "scene": 0})";
    // The JSON chunk is padded with spaces, which a parser skips; zero bytes would not be valid
    // JSON.
    while (json.size() % 4 != 0) {
        json.push_back(' ');
    }
    const auto put32 = [](std::string& out, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    std::string glb = "glTF";
    put32(glb, 2);
    // The whole file: 12 bytes of header, then 8 bytes of length and type before each of the two
    // chunks. Both must be padded by now, or the lengths would be wrong.
    put32(glb, static_cast<uint32_t>(12 + 8 + json.size() + 8 + binary.size()));
    put32(glb, static_cast<uint32_t>(json.size()));
    glb += "JSON" + json;
    put32(glb, static_cast<uint32_t>(binary.size()));
    // The type's fourth byte is zero, so it is built with its length; appended as a plain literal
    // it would lose that byte and shift the data.
    glb += std::string("BIN\0", 4) + binary;
    return glb;
}

}  // namespace qv::test
