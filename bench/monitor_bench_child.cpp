// Answers every request line at once with a "complete" packet for its workorder.
#include <iostream>
#include <string>

int main()
{
    std::ios::sync_with_stdio(false);
    const std::string key = "\"workorder\":\"";
    std::string line;
    while (std::getline(std::cin, line))
    {
        std::string workorder;
        const std::string::size_type at = line.find(key);
        if (at != std::string::npos)
        {
            const std::string::size_type begin = at + key.size();
            workorder = line.substr(begin, line.find('"', begin) - begin);
        }
        std::cout << "{\"type\":\"complete\",\"workorder\":\"" << workorder << "\"}" << std::endl;
    }
    return 0;
}
