// A stand-in for the compute-node worker that leaves half a result and exits with 3.
#include <filesystem>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::filesystem::path dir = std::filesystem::path(argv[1]).parent_path();
    std::filesystem::create_directories(dir / "Result");
    std::ofstream(dir / "Result" / "Processed.rvproj") << "{";
    return 3;
}
