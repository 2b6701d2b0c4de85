#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Host/base/String.h"

namespace Yx {

// The host's ciphers.
//
// The user interface's cipher: the form in which a password crosses the
// HTTP interface, an array of integers (the bytes of a random IV followed by
// the AES-128-CBC cipher text of the UTF-8 text). Its key is a setting (see
// the "Keys" section of the settings store) whose default is
// DEFAULT_UI_CIPHER_KEY_HEX.
//
// At rest: secrets stored in the settings store are sealed with AES-256-GCM
// under the installation key, 32 random bytes kept in a file of the
// configuration directory that only the user can read.
class CryptoWrapper {
public:
    // The one place of the built-in UI cipher key (hexadecimal, 16 bytes).
    static constexpr const char* DEFAULT_UI_CIPHER_KEY_HEX = "6b61760e6e2d75692d63697068657231";
    // Its setting: this value name in the application's "Keys" section.
    static constexpr const char* UI_CIPHER_KEY_SETTING = "UiCipherKey";

    // 0 on success.
    static int encryptAESForUI(std::vector<int>& cipher, const RV_1_1::String& text);
    // 0 on success; non-zero for an array that is not a cipher of this key.
    static int decryptAESFromUI(RV_1_1::String& text, const std::vector<int>& cipher);

    // Replaces the UI cipher key (16 bytes); an empty key restores the default.
    static void setUiCipherKey(const std::vector<uint8_t>& key);
    // The hexadecimal text of 16 bytes, or an empty vector when it is not one.
    static std::vector<uint8_t> keyFromHex(const std::string& hex);

    // Seals a text under a 32-byte key: base64 of nonce, cipher text and tag.
    static bool seal(const std::vector<uint8_t>& key, const std::string& plain, std::string& sealed);
    // Opens a sealed text; false when it was not sealed under this key or was changed.
    static bool open(const std::vector<uint8_t>& key, const std::string& sealed, std::string& plain);

    // The installation key of a configuration directory ("secret.key", mode
    // 0600), created on first use; a key file of the wrong size, or one that
    // is not a regular file, is kept aside as "secret.key.corrupt" and replaced. Null when it can't be read or made.
    static std::shared_ptr<const std::vector<uint8_t>> installationKey(const std::filesystem::path& configDir);
    // A random key that lives only as long as the process (no configuration directory).
    static std::shared_ptr<const std::vector<uint8_t>> ephemeralKey();
};

} // namespace Yx
