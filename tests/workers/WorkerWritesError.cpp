// A stand-in for the compute-node worker that fails the way the protocol
// says: it writes ProcessError.log beside its work file and exits with 0.
#include <filesystem>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::filesystem::path dir = std::filesystem::path(argv[1]).parent_path();
    std::ofstream(dir / "ProcessError.log") << R"({"Type": "TestWorkerError", "Message": "planted by the test worker", "Code": 7})";
    return 0;
}
