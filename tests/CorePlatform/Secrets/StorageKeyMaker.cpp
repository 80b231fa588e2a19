// A second process for the storage key races: waits for one byte on standard
// input (so several can be released at once), asks its key source for the key
// with create set (or only reads it, with "read" last), and prints the key in
// hex on standard output, or the seal error's code.
// Usage: secrets_storage_key_maker profile DIRECTORY
//        secrets_storage_key_maker keychain SERVICE LABEL PROFILE [read]
#include "CoreDomain/Secrets/CoreSealError.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Secrets/KeychainStorageKey.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace orvane;
    std::shared_ptr<CoreStorageKeySource> source;
    const bool create = !(argc > 1 && std::strcmp(argv[argc - 1], "read") == 0);
    if (!create) --argc;
    if (argc == 3 && std::strcmp(argv[1], "profile") == 0) {
        source = std::make_shared<ProfileStorageKey>(argv[2], std::make_shared<PosixCoreFileSystem>());
    } else if (argc == 5 && std::strcmp(argv[1], "keychain") == 0) {
        source = std::make_shared<KeychainStorageKey>(argv[2], argv[3], argv[4]);
    } else {
        std::fprintf(stderr, "usage: %s profile DIRECTORY | keychain SERVICE LABEL PROFILE [read]\n", argv[0]);
        return 2;
    }
    char gate = 0;
    if (::read(STDIN_FILENO, &gate, 1) != 1) return 3;
    try {
        const std::optional<CoreStorageKey> key = source->key(create);
        if (!key) return 4;
        for (const std::uint8_t byte : *key) std::printf("%02x", byte);
        std::printf("\n");
        return 0;
    } catch (const CoreSealError& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
}
