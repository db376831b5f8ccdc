// Reads JSON lines and prints every value of every line as
//   LINE /json/pointer=VALUE
// (VALUE as JSON), so that a shell test can grep them. A line that is not
// valid JSON, UTF-8 included, fails with its number.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: jsonl FILE\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); n++) {
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(line);
        } catch (const nlohmann::json::exception &e) {
            std::cerr << "jsonl: line " << n << ": " << e.what() << "\n";
            return 1;
        }
        nlohmann::json flat = j.flatten();
        for (const auto &item : flat.items())
            std::cout << n << " " << item.key() << "=" << item.value().dump()
                      << "\n";
    }
    return 0;
}
