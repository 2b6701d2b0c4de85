// A stand-in for the compute-node worker that never ends: it starts a child
// of its own (which stays in its process group), records both process ids
// in "pids" beside its work file and sleeps.
#include <filesystem>
#include <fstream>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::filesystem::path dir = std::filesystem::path(argv[1]).parent_path();
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;)
            ::pause();
    }
    {
        std::ofstream out(dir / "pids.tmp");
        out << ::getpid() << " " << child << "\n";
    }
    std::filesystem::rename(dir / "pids.tmp", dir / "pids");
    for (;;)
        ::pause();
}
