// The settings store's key paths and its file, and the host's ciphers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Host/app/CryptoWrapper.h"
#include "Host/app/SettingsStore.h"

namespace fs = std::filesystem;
using Yx::CryptoWrapper;
using Yx::SettingsStore;

namespace {

// The folder's name holds only the process id, so every instance in one process has the same path
// and two must not be alive at once: the second would wipe the files of the first.
class TempFolder {
public:
    TempFolder() : path_(fs::temp_directory_path() / ("servex-store-" + std::to_string(::getpid())))
    {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

Json::Value one(const char* name)
{
    Json::Value v;
    v[name] = 1;
    return v;
}

} // namespace

TEST(SettingsStore, DeleteTreeEmptiesTheKeyAndWhatIsBelowItOnly)
{
    SettingsStore store;
    const char* user = SettingsStore::CURRENT_USER;
    store.setSection(user, "Software\\App", one("a"));
    store.setSection(user, "Software/App/Sub", one("b"));
    store.setSection(user, "Software\\Application", one("c")); // a sibling that shares the prefix
    store.setSection(SettingsStore::LOCAL_MACHINE, "Software\\App", one("d"));

    // Leading, doubled and trailing separators drop out, so this names the key Software\App that
    // was stored above.
    EXPECT_TRUE(store.deleteTree(user, "\\Software\\\\App\\"));
    EXPECT_EQ(store.section(user, "Software\\App").size(), 0u);
    EXPECT_EQ(store.section(user, "Software\\App\\Sub").size(), 0u);
    EXPECT_TRUE(store.section(user, "Software\\Application").isMember("c"));
    EXPECT_TRUE(store.section(SettingsStore::LOCAL_MACHINE, "Software\\App").isMember("d"));

    // These paths hold separators only and so name no key; the call must refuse them, or it would
    // empty the user's whole root.
    for (const char* root : {"", "\\", "/\\//"})
        EXPECT_FALSE(store.deleteTree(user, root)) << root;
    EXPECT_TRUE(store.section(user, "Software\\Application").isMember("c"));
}

TEST(SettingsStore, SavesAtomicallyForTheUserOnlyAndReadsBack)
{
    TempFolder folder;
    const fs::path file = folder.path() / "settings.json";
    {
        // The first store lives in a scope of its own, so the second can get the section only from
        // the file.
        SettingsStore store(file);
        store.setSection(SettingsStore::CURRENT_USER, "Software\\App", one("kept"));
        ASSERT_TRUE(store.save());
    }
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename(), "settings.json"); // no temporary file left
    SettingsStore again(file);
    EXPECT_FALSE(again.wasCorrupt());
    EXPECT_TRUE(again.section(SettingsStore::CURRENT_USER, "Software\\App").isMember("kept"));
}

TEST(SettingsStore, AnUnreadableFileIsKeptAsideAndTheStoreStartsEmpty)
{
    TempFolder folder;
    const fs::path file = folder.path() / "settings.json";
    // The three texts fail at different depths: no JSON at all, valid JSON whose root is an array,
    // and an object whose Sections is a number.
    for (const char* text : {"not json", "[1, 2]", "{\"Sections\": 5}"}) {
        SCOPED_TRACE(text);
        {
            // The stream closes at the end of this scope, which flushes the text before the store
            // reads the file.
            std::ofstream out(file);
            out << text;
        }
        SettingsStore store(file);
        EXPECT_TRUE(store.wasCorrupt());
        EXPECT_TRUE(fs::exists(folder.path() / "settings.json.corrupt"));
        EXPECT_FALSE(fs::exists(file));
        // Without this the next round would find the copy from this one, and its check would prove
        // nothing.
        fs::remove(folder.path() / "settings.json.corrupt");
    }
}

TEST(CryptoWrapper, SealedTextsOpenOnlyUnderTheirKeyAndUnchanged)
{
    TempFolder folder;
    auto key = CryptoWrapper::installationKey(folder.path());
    ASSERT_TRUE(key);
    EXPECT_EQ(*CryptoWrapper::installationKey(folder.path()), *key); // the same key on the next start
    std::string sealed, plain;
    ASSERT_TRUE(CryptoWrapper::seal(*key, "secret text", sealed));
    EXPECT_EQ(sealed.find("secret"), std::string::npos);
    ASSERT_TRUE(CryptoWrapper::open(*key, sealed, plain));
    EXPECT_EQ(plain, "secret text");

    std::string changed = sealed;
    // An A becomes B and any other character becomes A, so the text differs in exactly one place
    // whatever the cipher gave.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(CryptoWrapper::open(*key, changed, plain));
    EXPECT_FALSE(CryptoWrapper::open(*CryptoWrapper::ephemeralKey(), sealed, plain));
    EXPECT_FALSE(CryptoWrapper::open(*key, "", plain));
}

TEST(CryptoWrapper, TheKeyFileIsTheUsersOnlyAndAWrongOneIsReplaced)
{
    TempFolder folder;
    const fs::path file = folder.path() / "secret.key";
    auto key = CryptoWrapper::installationKey(folder.path());
    ASSERT_TRUE(key);
    ::chmod(file.c_str(), 0644);
    // The file was just opened to everyone for reading; the next call must still return the same
    // key and take those rights away again.
    EXPECT_EQ(*CryptoWrapper::installationKey(folder.path()), *key);
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    {
        // Five bytes cannot be a key; the next call must put a new one of 32 bytes in place and
        // keep the old file beside it.
        std::ofstream out(file, std::ios::trunc);
        out << "short";
    }
    auto replaced = CryptoWrapper::installationKey(folder.path());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 32u);
    EXPECT_TRUE(fs::exists(folder.path() / "secret.key.corrupt"));
}

TEST(CryptoWrapper, UiCipherRoundTripsAndRefusesWhatIsNotACipher)
{
    std::vector<int> cipher;
    ASSERT_EQ(CryptoWrapper::encryptAESForUI(cipher, L"p\u00E4ss"), 0);
    RV_1_1::String text;
    ASSERT_EQ(CryptoWrapper::decryptAESFromUI(text, cipher), 0);
    EXPECT_EQ(text, RV_1_1::String(L"p\u00E4ss"));

    std::vector<int> outOfRange = cipher;
    // Each int carries one byte, so 256 is the first value past the range 0 to 255.
    outOfRange[0] = 256;
    for (const auto& bad : {std::vector<int>{}, std::vector<int>{1, 2, 3}, outOfRange,
                            std::vector<int>(cipher.begin(), cipher.end() - 1)})
        EXPECT_NE(CryptoWrapper::decryptAESFromUI(text, bad), 0);

    // Another key (the setting) does not read it.
    CryptoWrapper::setUiCipherKey(CryptoWrapper::keyFromHex("00112233445566778899aabbccddeeff"));
    const int result = CryptoWrapper::decryptAESFromUI(text, cipher);
    // The key is set through a static call and shared by all tests in the process, so the one used
    // here must not stay behind.
    CryptoWrapper::setUiCipherKey({});
    // A wrong key need not be detected: decryption may report an error or give some other text,
    // and both count as not reading it.
    EXPECT_TRUE(result != 0 || text != RV_1_1::String(L"p\u00E4ss"));
}
