// The image sizes read from file headers, without decoding.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "Host/engines/ImageOps.h"

namespace {

namespace fs = std::filesystem;

// Encodes a single-colour image in memory, with the codec picked by the extension. cv::Mat takes
// rows before columns, so height goes first. EXPECT_TRUE does not stop the test, so after a failed
// encoding the caller still gets whatever bytes there are.
std::vector<uchar> encoded(const std::string& extension, int width, int height)
{
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(30, 60, 90));
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(extension, image, bytes)) << extension;
    return bytes;
}

TEST(ImageSize, HeadersOfEachKindGiveTheSizeTheDecoderSees)
{
    // The process id keeps two runs of the tests at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("image-size-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const std::string extension : {".png", ".jpg", ".bmp", ".tif"}) {
        SCOPED_TRACE(extension);
        // Width and height differ, so a reader that swapped them would fail.
        std::vector<uchar> bytes = encoded(extension, 37, 21);
        int width = 0, height = 0;
        ASSERT_TRUE(OpenCVHelpers::readImageSize(bytes.data(), bytes.size(), width, height));
        EXPECT_EQ(width, 37);
        EXPECT_EQ(height, 21);
        const fs::path file = dir / ("image" + extension);
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the file is read back.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Cleared so that the sizes checked next cannot be left over from the read in memory.
        width = height = 0;
        ASSERT_TRUE(OpenCVHelpers::readImageFileSize(file, width, height));
        EXPECT_EQ(cv::Size(width, height), cv::Size(37, 21));
        // Cut short inside the header: no size.
        EXPECT_FALSE(OpenCVHelpers::readImageSize(bytes.data(), std::min<size_t>(bytes.size(), 20), width, height));
    }

    // A JPEG whose frame comes after a large metadata segment, big-endian
    // TIFF and a top-down BMP (negative height).
    std::vector<uchar> jpeg = encoded(".jpg", 50, 40);
    // FF E1 is an APP1 marker, FF FF its big-endian length. The length counts its own two bytes
    // but not the marker, so the segment takes 2 + 65535 bytes. It goes in behind the two-byte
    // start marker and pushes the frame header more than 64 KB into the data.
    std::vector<uchar> app = {0xFF, 0xE1, 0xFF, 0xFF};
    app.resize(2 + 0xFFFF, 0);
    jpeg.insert(jpeg.begin() + 2, app.begin(), app.end());
    int width = 0, height = 0;
    ASSERT_TRUE(OpenCVHelpers::readImageSize(jpeg.data(), jpeg.size(), width, height));
    EXPECT_EQ(cv::Size(width, height), cv::Size(50, 40));
    // The directory starts at offset 8 with two entries of 12 bytes: tag, type, count, value. A
    // SHORT is left-justified in the four-byte value field, so 0x12, 0x34 come first and two
    // unused bytes follow.
    const std::vector<uchar> tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2,
                                     1, 0, 0, 3, 0, 0, 0, 1, 0x12, 0x34, 0, 0,  // ImageWidth SHORT 0x1234
                                     1, 1, 0, 4, 0, 0, 0, 1, 0, 1, 0, 0};       // ImageLength LONG 65536
    ASSERT_TRUE(OpenCVHelpers::readImageSize(tiff.data(), tiff.size(), width, height));
    EXPECT_EQ(cv::Size(width, height), cv::Size(0x1234, 65536));
    std::vector<uchar> bmp = encoded(".bmp", 9, 7);
    // The height is a little-endian signed 32-bit number at offset 22: F9 FF FF FF is -7, of which
    // the size reports the magnitude.
    bmp[22] = 0xF9, bmp[23] = bmp[24] = bmp[25] = 0xFF; // -7
    ASSERT_TRUE(OpenCVHelpers::readImageSize(bmp.data(), bmp.size(), width, height));
    EXPECT_EQ(cv::Size(width, height), cv::Size(9, 7));

    // Not an image, a kind whose size is not read here, a zero size.
    const std::string text = "no image at all, just some text";
    EXPECT_FALSE(OpenCVHelpers::readImageSize(reinterpret_cast<const uchar*>(text.data()), text.size(), width, height));
    const std::string ppm = "P6\n37 21\n255\n";
    EXPECT_FALSE(OpenCVHelpers::readImageSize(reinterpret_cast<const uchar*>(ppm.data()), ppm.size(), width, height));
    std::vector<uchar> png = encoded(".png", 5, 5);
    // The width follows the 8-byte signature and the chunk's length and type, 4 bytes each, so it
    // stands at offset 16.
    png[16] = png[17] = png[18] = png[19] = 0;
    EXPECT_FALSE(OpenCVHelpers::readImageSize(png.data(), png.size(), width, height));

    // A missing file, a directory and a FIFO (opened without blocking) have no size.
    EXPECT_FALSE(OpenCVHelpers::readImageFileSize(dir / "missing.png", width, height));
    EXPECT_FALSE(OpenCVHelpers::readImageFileSize(dir, width, height));
    const fs::path fifo = dir / "fifo.png";
    // No one opens the write end, so a plain blocking open for reading would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(OpenCVHelpers::readImageFileSize(fifo, width, height));
    fs::remove_all(dir);
}

} // namespace
