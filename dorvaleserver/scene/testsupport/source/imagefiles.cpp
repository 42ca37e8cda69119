// Encoded images made by rule: the image library's writers where it has
// one, hand-written encoders (RLE, LZW, raw) where it has none, and the
// headers of each format written field by field.
#include <dorvalescenetestsupport/imagefiles.h>

#include <stb_image_write.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace qv::test {
namespace {

// The one colour of the whole images.
constexpr uint8_t kRed = 200;
constexpr uint8_t kGreen = 100;
constexpr uint8_t kBlue = 50;

// Low byte first. Bits above the sixteenth are dropped, so a size of 70000 (0x11170) would be
// written as 4464 (0x1170).
void Put16Le(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void Put32Le(std::string& out, uint32_t value) {
    Put16Le(out, value & 0xFFFF);
    Put16Le(out, value >> 16);
}
void Put16Be(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}
void Put32Be(std::string& out, uint32_t value) {
    Put16Be(out, value >> 16);
    Put16Be(out, value & 0xFFFF);
}

// The reflected CRC-32 that PNG uses, worked out bit by bit without a table: it starts at all ones
// and is inverted at the end.
uint32_t PngCrc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
            // polynomial is applied only when the bit shifted out was 1.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// The length counts the data alone, while the checksum covers type and data. The type must have at
// least four characters. Empty data still makes a chunk of 12 bytes: length, type and checksum.
void PutPngChunk(std::string& out, const char* type, const std::string& data) {
    Put32Be(out, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    Put32Be(out, PngCrc32(typed));
}

// Callback for the stb writers, with the output string as context. It appends because a writer may
// deliver one file in several pieces.
void AppendWritten(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::vector<uint8_t> RgbPixels(int32_t width, int32_t height) {
    // Both factors are widened before multiplying, so the byte count is not computed in 32-bit
    // int. Neither dimension may be negative.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = kRed;
        pixels[i + 1] = kGreen;
        pixels[i + 2] = kBlue;
    }
    return pixels;
}

// Ends with the compression field, 40 bytes in, so the table of row lengths must follow directly.
// Height comes before width here.
std::string PsdHeader(int32_t width, int32_t height) {
    std::string out = "8BPS";
    Put16Be(out, 1);
    out.append(6, '\0');
    Put16Be(out, 3);  // channels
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
    // A width of 300 splits into runs of 128, 128 and 44, with headers 129, 129 and 213, giving a
    // row of 6 bytes.
    for (int32_t left = width; left > 0;) {
        const int32_t run = left < 128 ? left : 128;
        // A width of 129 leaves one byte over. PackBits repeats start at two, so the last byte
        // goes out as a literal.
        if (run == 1) {
            row.push_back(0);  // a literal of one byte
        } else {
            row.push_back(static_cast<char>(257 - run));
        }
        row.push_back(static_cast<char>(value));
        left -= run;
    }
    return row;
}

// The size is written twice, for the screen and for the single image that fills it. The palette
// must hold exactly the 4 entries the flags announce, 12 bytes, or a reader would look for the
// image block in the wrong place. Entry 0 is the colour that GifPixels draws with.
std::string GifHeader(int32_t width, int32_t height) {
    std::string out = "GIF89a";
    Put16Le(out, static_cast<uint32_t>(width));
    Put16Le(out, static_cast<uint32_t>(height));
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
    // Four pixels give the codes 4, 0, 0, 4, 0, 0, 5, which are 21 bits and pack into the bytes 04
    // 08 14. With the code size, one block length and the terminator the result is 02 03 04 08 14
    // 00.
    std::string packed;
    uint32_t buffer = 0;
    int bits = 0;
    const auto put = [&](uint32_t code) {
        buffer |= code << bits;
        bits += 3;
        while (bits >= 8) {
            packed.push_back(static_cast<char>(buffer & 0xFF));
            buffer >>= 8;
            bits -= 8;
        }
    };
    // The first code after a clear adds no table entry and the second adds entry 6, so codes stay
    // 3 bits wide. An odd count ends with a clear and a single pixel.
    for (int64_t done = 0; done < pixels; done += 2) {
        put(4);
        put(0);
        if (done + 1 < pixels) {
            put(0);
        }
    }
    put(5);
    // The last code rarely ends on a byte boundary; without this flush the end code could be cut
    // off.
    if (bits > 0) {
        packed.push_back(static_cast<char>(buffer & 0xFF));
    }
    std::string out;
    out.push_back(2);  // minimum code size
    // GIF data travels in blocks with a one-byte length, so each holds at most 255 bytes. The zero
    // length after the loop ends the chain.
    for (size_t at = 0; at < packed.size(); at += 255) {
        const size_t size = packed.size() - at < 255 ? packed.size() - at : 255;
        out.push_back(static_cast<char>(size));
        out += packed.substr(at, size);
    }
    out.push_back(0);
    return out;
}

std::string BmpHeader(int32_t width, int32_t height) {
    // Rows are padded to a multiple of four bytes: a width of 5 needs 15 and takes 16. The
    // arithmetic is unsigned, so for huge images the file size field wraps while the width and
    // height fields stay exact.
    const uint32_t rowBytes = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
    std::string out = "BM";
    Put32Le(out, 54 + rowBytes * static_cast<uint32_t>(height));
    Put32Le(out, 0);
    // Pixels start after the 14 bytes of file header and the 40 bytes of info header.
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

std::string JpegHeader(int32_t width, int32_t height) {
    std::string out = "\xFF\xD8\xFF\xC0";
    // The segment length counts itself: 2 for the length, 1 for precision, 4 for the size, 1 for
    // the component count and 3 for each of three components make 17.
    Put16Be(out, 17);
    out.push_back(8);
    Put16Be(out, static_cast<uint32_t>(height));
    Put16Be(out, static_cast<uint32_t>(width));
    out.push_back(3);
    for (char id = 1; id <= 3; ++id) {
        out.push_back(id);
        out.push_back(0x11);
        out.push_back(0);
    }
    return out;
}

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
    out.push_back(static_cast<char>(0xE0));
    return out;
}

std::string HdrHeader(int32_t width, int32_t height) {
    char size[64];
    // Height comes first, and the blank line before this one ends the header fields.
    std::snprintf(size, sizeof(size), "-Y %d +X %d\n", height, width);
    return std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n") + size;
}

std::string PnmHeader(int32_t width, int32_t height) {
    char header[64];
    std::snprintf(header, sizeof(header), "P6\n%d %d\n255\n", width, height);
    return header;
}

}  // namespace

const std::vector<ImageFileKind>& ImageFileKinds() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const std::vector<ImageFileKind> kinds = {
        {ImageFileFormat::Png, "PNG"},  {ImageFileFormat::TgaRle, "TGA RLE"}, {ImageFileFormat::PsdRle, "PSD RLE"},
        {ImageFileFormat::Gif, "GIF"},  {ImageFileFormat::Bmp, "BMP"},        {ImageFileFormat::Jpeg, "JPEG"},
        {ImageFileFormat::Pnm, "PNM"},  {ImageFileFormat::Hdr, "HDR"},        {ImageFileFormat::Pic, "PIC", false},
    };
    return kinds;
}

// Makes the full pixel buffer whatever the format, so large sizes cost memory here;
// MakeImageHeader makes none.
std::string MakeImageFile(ImageFileFormat format, int32_t width, int32_t height) {
    const std::vector<uint8_t> rgb = RgbPixels(width, height);
    std::string out;
    switch (format) {
    case ImageFileFormat::Png:
        stbi_write_png_to_func(AppendWritten, &out, width, height, 3, rgb.data(), width * 3);
        return out;
    case ImageFileFormat::TgaRle:
        // This is a global of the image library and stays set after the call.
        stbi_write_tga_with_rle = 1;
        stbi_write_tga_to_func(AppendWritten, &out, width, height, 3, rgb.data());
        return out;
    case ImageFileFormat::Bmp:
        stbi_write_bmp_to_func(AppendWritten, &out, width, height, 3, rgb.data());
        return out;
    case ImageFileFormat::Jpeg:
        // JPEG is lossy, so even at quality 90 the decoded colour may differ slightly from the
        // constants.
        stbi_write_jpg_to_func(AppendWritten, &out, width, height, 3, rgb.data(), 90);
        return out;
    case ImageFileFormat::Hdr: {
        // The decoder maps radiance to 8 bits with a gamma of 2.2: these
        // decode to the same colour as the other formats.
        std::vector<float> linear(rgb.size());
        for (size_t i = 0; i < rgb.size(); ++i) {
            // Red 200 becomes about 0.586, and raising that to 1 / 2.2 gives 200 / 255 again.
            linear[i] = std::pow(static_cast<float>(rgb[i]) / 255.0f, 2.2f);
        }
        stbi_write_hdr_to_func(AppendWritten, &out, width, height, 3, linear.data());
        return out;
    }
    case ImageFileFormat::PsdRle: {
        out = PsdHeader(width, height);
        const uint8_t values[] = {kRed, kGreen, kBlue};
        std::string data;
        // PSD stores whole planes, red first, and the lengths of all rows in all planes come
        // before any row data. So lengths go to out while rows gather in data: at 4 x 2 that is
        // six lengths (12 bytes), then six rows of 2 bytes.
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
        // Widening the width first makes the pixel count a 64-bit product. The semicolon is the
        // GIF trailer.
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
        // The explicit length keeps the zero bytes, which would otherwise end the string early.
        // With the two sizes, the header data comes to the 13 bytes IHDR requires.
        header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
        PutPngChunk(out, "IHDR", header);
        PutPngChunk(out, "IDAT", some);
        PutPngChunk(out, "IEND", "");
        return out;
    }
    case ImageFileFormat::TgaRle: {
        std::string out(2, '\0');
        out.push_back(10);  // run-length true colour
        // The zeros fill the colour map and origin fields, which puts the sizes at byte 12 of an
        // 18-byte header.
        out.append(9, '\0');
        Put16Le(out, static_cast<uint32_t>(width));
        Put16Le(out, static_cast<uint32_t>(height));
        out.push_back(24);
        out.push_back(0);
        // One run of 128 pixels, again and again.
        for (int i = 0; i < 4; ++i) {
            // The first byte has the run bit set and a count of 127, meaning 128 pixels; the
            // colour follows as blue 50, green 100, red 200. The four runs cover 512 pixels.
            out += std::string("\xFF\x32\x64\xC8", 4);
        }
        return out;
    }
    case ImageFileFormat::PsdRle:
        return PsdHeader(width, height) + some;
    case ImageFileFormat::Gif:
        // The stream is complete but holds only four pixels, whatever size the header states.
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

}  // namespace qv::test
