/*
 * Encrypts text in two separate ways and manages the keys for both. The UI path runs AES-CBC under
 * a process-wide key that sits behind a mutex, and trades integer arrays with its callers. The
 * sealing path runs AES-GCM under a 32-byte key that the caller passes in, usually one obtained
 * from installationKey or ephemeralKey, and trades base64 text. Both put a fresh random IV or
 * nonce in front of the cipher text, so the reading side needs nothing but the key. Crypto++
 * exceptions are caught in the four cipher methods and become failure results.
 */
#include "Host/app/CryptoWrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>

#include "Host/base/Hex.h"
#include "Host/log/HostLog.h"

namespace fs = std::filesystem;

namespace Yx {

namespace {

constexpr size_t kUiKeySize = 16;
constexpr size_t kUiBlock = 16;
constexpr size_t kSealKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr const char* kKeyFileName = "secret.key";

std::mutex uiKeyMutex;
// Guarded by uiKeyMutex. Empty means that no key is set, and the next use fills in the built-in
// one.
std::vector<uint8_t> uiKey;

// Returns a copy, so the cipher work runs outside the lock and a key change in the meantime can't
// disturb it.
std::vector<uint8_t> currentUiKey()
{
    std::lock_guard<std::mutex> lock(uiKeyMutex);
    if (uiKey.size() != kUiKeySize)
        uiKey = CryptoWrapper::keyFromHex(CryptoWrapper::DEFAULT_UI_CIPHER_KEY_HEX);
    return uiKey;
}

// Names installationKey as the source even for messages from readKeyFile, which works on its
// behalf.
void logKey(int level, const std::string& text)
{
    logHostLine(level, text, __FILE__, "CryptoWrapper::installationKey");
}

std::vector<uint8_t> randomBytes(size_t n)
{
    // One seeded generator per thread: seeding reads the system's entropy source.
    thread_local CryptoPP::AutoSeededRandomPool rng;
    std::vector<uint8_t> out(n);
    rng.GenerateBlock(out.data(), out.size());
    return out;
}

// Reads the key file; `wrongSize` tells a file that is there but holds no
// key: one of another size, or no regular file (a symlink, a FIFO, a device).
// Opened without blocking, so that a FIFO in its place never stalls the start.
bool readKeyFile(const fs::path& file, std::vector<uint8_t>& key, bool& wrongSize)
{
    wrongSize = false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // With O_NOFOLLOW a symlink as the last path element fails with ELOOP. Other failures,
        // such as a missing file, leave wrongSize false, so the caller moves nothing aside.
        wrongSize = errno == ELOOP;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        wrongSize = true;
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        // Readable by others: take the access away before the key is used.
        if (::fchmod(fd, 0600) == 0)
            logKey(5, "The key file " + file.string() + " was readable by others; it is now readable by its owner only.");
    }
    // The one extra byte exposes files that are too long: a 40-byte file reads as 33 bytes, not
    // 32, and is refused rather than cut short.
    uint8_t buffer[kSealKeySize + 1];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    wrongSize = n != static_cast<ssize_t>(kSealKeySize);
    if (wrongSize)
        return false;
    key.assign(buffer, buffer + kSealKeySize);
    return true;
}

// O_EXCL makes creation fail when the file exists, so a key that another process has just written
// is never overwritten. The mode applies from creation on, with no moment of wider access.
bool writeKeyFile(const fs::path& file, const std::vector<uint8_t>& key)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write or a failed fsync counts as failure, and the file is removed so that no
    // partial key stays behind for the next start.
    const bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        ::unlink(file.c_str());
    return ok;
}

} // namespace

// Needs exactly 32 digits; a wrong length or one bad digit gives an empty vector, never a partial
// key. Each pair becomes one byte: "6b" gives 6 * 16 + 11 = 107.
std::vector<uint8_t> CryptoWrapper::keyFromHex(const std::string& hex)
{
    if (hex.size() != 2 * kUiKeySize)
        return {};
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = RV_1_1::hexDigitValue(hex[i]), lo = RV_1_1::hexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

// A key of any size but 16 bytes is stored as empty, so currentUiKey falls back to the default.
// There is no error for the caller to see.
void CryptoWrapper::setUiCipherKey(const std::vector<uint8_t>& key)
{
    std::lock_guard<std::mutex> lock(uiKeyMutex);
    uiKey = key.size() == kUiKeySize ? key : std::vector<uint8_t>();
}

// The result is the 16 IV bytes plus the padded cipher text, one integer per byte. Padding adds 1
// to 16 bytes: a 5-byte text gives 16 + 16 = 32 integers, a 16-byte text 16 + 32 = 48.
int CryptoWrapper::encryptAESForUI(std::vector<int>& cipher, const RV_1_1::String& text)
{
    try {
        const std::vector<uint8_t> key = currentUiKey();
        const std::vector<uint8_t> iv = randomBytes(kUiBlock);
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption;
        encryption.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
        std::string out;
        // Passing true pumps the whole text through the filter inside the constructor, so `out` is
        // complete on the next line. `cipher` is touched only after that and keeps its old content
        // when Crypto++ throws.
        CryptoPP::StringSource source(text.stringUTF8(), true,
                                      new CryptoPP::StreamTransformationFilter(
                                          encryption, new CryptoPP::StringSink(out),
                                          CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
        cipher.clear();
        for (uint8_t b : iv)
            cipher.push_back(b);
        for (unsigned char c : out)
            cipher.push_back(c);
        return 0;
    } catch (const CryptoPP::Exception&) {
        return 1;
    }
}

int CryptoWrapper::decryptAESFromUI(RV_1_1::String& text, const std::vector<int>& cipher)
{
    // The smallest valid input is the IV and one block, since even an empty text is padded to a
    // full block.
    if (cipher.size() < 2 * kUiBlock || cipher.size() % kUiBlock != 0)
        return 1;
    std::string bytes;
    for (int value : cipher) {
        // Checked before the cast, which would otherwise fold 256 into 0 and accept an array that
        // is no byte sequence.
        if (value < 0 || value > 255)
            return 1;
        bytes.push_back(static_cast<char>(value));
    }
    try {
        const std::vector<uint8_t> key = currentUiKey();
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
        decryption.SetKeyWithIV(key.data(), key.size(), reinterpret_cast<const uint8_t*>(bytes.data()), kUiBlock);
        std::string plain;
        CryptoPP::StringSource source(reinterpret_cast<const uint8_t*>(bytes.data()) + kUiBlock,
                                      bytes.size() - kUiBlock, true,
                                      new CryptoPP::StreamTransformationFilter(
                                          decryption, new CryptoPP::StringSink(plain),
                                          CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
        text = RV_1_1::String::fromUTF8(plain);
        return 0;
    } catch (const CryptoPP::Exception&) {
        return 1;
    }
}

// Each call draws a new nonce, because GCM loses its protection when a nonce repeats under one
// key. Sealing the same text twice therefore gives different results.
bool CryptoWrapper::seal(const std::vector<uint8_t>& key, const std::string& plain, std::string& sealed)
{
    if (key.size() != kSealKeySize)
        return false;
    try {
        const std::vector<uint8_t> nonce = randomBytes(kNonceSize);
        CryptoPP::GCM<CryptoPP::AES>::Encryption encryption;
        encryption.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
        // Starts with the nonce; the filter appends the cipher text and the 16-byte tag. A 5-byte
        // text makes 12 + 5 + 16 = 33 bytes, or 44 base64 characters; the `false` below keeps line
        // breaks out.
        std::string cipher(nonce.begin(), nonce.end());
        CryptoPP::StringSource source(plain, true,
                                      new CryptoPP::AuthenticatedEncryptionFilter(encryption,
                                                                                  new CryptoPP::StringSink(cipher)));
        sealed.clear();
        CryptoPP::StringSource encode(cipher, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(sealed), false));
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool CryptoWrapper::open(const std::vector<uint8_t>& key, const std::string& sealed, std::string& plain)
{
    if (key.size() != kSealKeySize)
        return false;
    try {
        std::string cipher;
        CryptoPP::StringSource decode(sealed, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(cipher)));
        // Nonce and tag alone take 12 + 16 = 28 bytes, which is what an empty text seals to.
        if (cipher.size() < kNonceSize + 16)
            return false;
        CryptoPP::GCM<CryptoPP::AES>::Decryption decryption;
        decryption.SetKeyWithIV(key.data(), key.size(), reinterpret_cast<const uint8_t*>(cipher.data()), kNonceSize);
        std::string out;
        // THROW_EXCEPTION turns a tag mismatch into an exception. The filter is a local object, so
        // the source reaches it through a Redirector, which doesn't take ownership.
        CryptoPP::AuthenticatedDecryptionFilter filter(decryption, new CryptoPP::StringSink(out),
                                                       CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION);
        CryptoPP::StringSource source(reinterpret_cast<const uint8_t*>(cipher.data()) + kNonceSize,
                                      cipher.size() - kNonceSize, true, new CryptoPP::Redirector(filter));
        // Reached only once the tag has matched, so the caller's `plain` never receives unverified
        // text.
        plain = std::move(out);
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

// Tries to read the key, then to create it, then to read it again. A failure to create the
// directory is not reported here; it shows up when the key file can't be written.
std::shared_ptr<const std::vector<uint8_t>> CryptoWrapper::installationKey(const fs::path& configDir)
{
    std::error_code ec;
    fs::create_directories(configDir, ec);
    const fs::path file = configDir / kKeyFileName;
    std::vector<uint8_t> key;
    bool wrongSize = false;
    if (readKeyFile(file, key, wrongSize))
        return std::make_shared<const std::vector<uint8_t>>(std::move(key));
    if (wrongSize) {
        const fs::path aside = fs::path(file.string() + ".corrupt");
        // The name must be free before writeKeyFile runs, since its O_EXCL refuses an existing
        // file.
        fs::rename(file, aside, ec);
        logKey(1, "The key file " + file.string() + " is not a key; it was kept as " + aside.string() +
                      " and a new key was made (secrets sealed with the old one can't be read).");
    }
    key = randomBytes(kSealKeySize);
    if (writeKeyFile(file, key))
        return std::make_shared<const std::vector<uint8_t>>(std::move(key));
    // Another process may have made it meanwhile.
    if (readKeyFile(file, key, wrongSize))
        return std::make_shared<const std::vector<uint8_t>>(std::move(key));
    logKey(1, "The key file " + file.string() + " could not be made: " + std::strerror(errno));
    return nullptr;
}

std::shared_ptr<const std::vector<uint8_t>> CryptoWrapper::ephemeralKey()
{
    // Made once, on the first call, and shared by later callers, so runtimes that follow each
    // other in one process can open each other's secrets.
    static const auto key = std::make_shared<const std::vector<uint8_t>>(randomBytes(kSealKeySize));
    return key;
}

} // namespace Yx
