// Runs a fuzz target's properties over every file of the directories (or
// the files) named on the command line, with any compiler: the seed corpora
// and the findings kept in the repository become regular tests.

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace
{

void run_file(const std::string &path, int &count)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                            std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()),
                           bytes.size());
    count++;
}

} // namespace

int main(int argc, char **argv)
{
    int count = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "%s: not found\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            run_file(argv[i], count);
            continue;
        }
        DIR *d = opendir(argv[i]);
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                run_file(std::string(argv[i]) + "/" + e->d_name, count);
        closedir(d);
    }
    printf("%d inputs hold the properties\n", count);
    return count > 0 ? 0 : 1;
}
