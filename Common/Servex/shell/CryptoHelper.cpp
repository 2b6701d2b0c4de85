#include "Servex/shell/CryptoHelper.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>

namespace {

// The feed's fixed key and initialisation vector: this is their only place.
// They must never be logged or shown.
const CryptoPP::byte kKey[CryptoPP::AES::DEFAULT_KEYLENGTH] = {
    0x7c, 0x2a, 0x0e, 0x91, 0x53, 0xfd, 0x4b, 0x86, 0xa1, 0xd0, 0xe3, 0x7f, 0x26, 0xc5, 0x9b, 0x08};
const CryptoPP::byte kIv[CryptoPP::AES::BLOCKSIZE] = {
    0xe4, 0xd2, 0x7b, 0x9c, 0x06, 0xf1, 0x3a, 0x58, 0xc2, 0xe9, 0x6b, 0x0d, 0x47, 0xa1, 0xf3, 0x85};

} // namespace

namespace CryptoHelper {

std::string decodeJsonEntry(const std::string& hexText)
{
    std::string result;
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
        decryption.SetKeyWithIV(kKey, sizeof kKey, kIv, decryption.IVSize());
        CryptoPP::StringSource source(
            hexText, true,
            new CryptoPP::HexDecoder(
                new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(result))));
    } catch (const CryptoPP::Exception&) {
        // What was delivered before the failure stays; the caller drops
        // an entry that does not parse or does not match.
    }
    return result;
}

std::string encodeJsonEntry(const std::string& plainText)
{
    std::string cipher;
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption;
        encryption.SetKeyWithIV(kKey, sizeof kKey, kIv, encryption.IVSize());
        CryptoPP::StringSource source(
            plainText, true, new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(cipher)));
    } catch (const CryptoPP::Exception&) {
        // The cipher bytes collected so far are used.
    }
    std::string hex;
    CryptoPP::StringSource source(cipher, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true, 0, ":", ""));
    return hex;
}

} // namespace CryptoHelper
