// Runs a harness over the files of its seed corpus, one after another as
// libFuzzer would, in builds without libFuzzer: every CI run replays them.

#include "fuzz_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

// Exits with 1 when there is nothing to replay or a file cannot be opened, so a wrong path fails
// the run.
int main(int argc, char **argv)
{
    // Comes before the arguments are read, because the hook gets pointers to argc and argv and may
    // change both.
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path given(argv[i]);
        // A path that does not exist also lands in the list, and the open below then reports it by
        // name.
        if (!fs::is_directory(given)) {
            inputs.push_back(given);
            continue;
        }
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(given)) {
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "No inputs to replay\n");
        return 1;
    }
    // Directory iteration has no fixed order; sorted paths make runs over the same files
    // comparable.
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path &input : inputs) {
        std::ifstream file(input, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "Cannot read %s\n", input.string().c_str());
            return 1;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // Printed before the harness runs, so after a crash the last line names the input that
        // caused it.
        std::fprintf(stderr, "Replaying %s\n", input.string().c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "Replayed %zu inputs\n", inputs.size());
    return 0;
}
