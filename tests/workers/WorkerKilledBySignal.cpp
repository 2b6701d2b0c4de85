// A stand-in for the compute-node worker that dies from a signal.
#include <csignal>

int main()
{
    std::raise(SIGKILL);
    return 0;
}
