#pragma once

#include <string>

// The cipher of enciphered news entries: AES-128 in CBC mode with PKCS #7
// padding, under a key and initialisation vector built into the library
// (the feed's producer uses the same), written as upper-case hexadecimal.
// The built-in key is public; the cipher hides nothing from anyone who has
// the program. Neither function throws.
namespace CryptoHelper {

// The plain text of an enciphered entry; empty, or the blocks before the
// failure, when the text does not decode.
std::string decodeJsonEntry(const std::string& hexText);

// The enciphered entry of a plain text, as upper-case hexadecimal.
std::string encodeJsonEntry(const std::string& plainText);

} // namespace CryptoHelper
