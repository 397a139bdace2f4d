// orvsrv32 --check-config on settings files: the numbered errors the start would raise, all of
// them, the exit status, and the folder left as it was.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Case {
    const char* name;
    const char* settings; // ZSYS.INI; null: no file
    std::vector<int> errors;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> folder_entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(entry.path().lexically_relative(folder).string());
    return names;
}

class CheckConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("nuvra-check-config-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
    }
    void TearDown() override { fs::remove_all(root_); }

    int check(std::string* output) {
        std::string line = "'" + std::string(ORVSRV32_PROGRAM) + "' --check-config --data '" + (root_ / "data").string() +
                           "' >'" + (root_ / "out.txt").string() + "' 2>&1";
        int status = std::system(line.c_str());
        *output = read_file(root_ / "out.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path root_;
};

// The error numbers in the order reported.
std::vector<int> reported(const std::string& output) {
    std::vector<int> numbers;
    for (std::size_t at = 0; (at = output.find(": error ", at)) != std::string::npos;) {
        at += 8;
        numbers.push_back(std::atoi(output.c_str() + at));
    }
    return numbers;
}

TEST_F(CheckConfigTest, ReportsEveryNumberedSettingsError) {
    const Case cases[] = {
        {"no file", nullptr, {}},
        {"empty file", "", {}},
        {"a full clean file",
         "[ERROR]\r\nBUNCH = 1-530=0\r\nSEQUENCE = 1-530=0\r\nOFF = 232,291\r\n[IO]\r\nPORT = 1\r\n"
         "[HOST]\r\nMAX = 3\r\nHOST1 = TCP_IP,5000,5001,10\r\nHOST2 = DIRECT\r\nHOST3 = COM,2,9600,8,N,1\r\n"
         "[PRINTER]\r\nMAX = 4\r\nSETTINGS = 1-4=1\r\n[CARD_READER]\r\nMAX = 1\r\n",
         {}},
        {"BUNCH index out of bounds", "[ERROR]\nBUNCH = 1-600=2\n", {138}},
        {"SEQUENCE index out of bounds", "[ERROR]\nSEQUENCE = 0-3=1\n", {234}},
        {"OFF number out of bounds", "[ERROR]\nOFF = 531\n", {137}},
        {"from-to syntax", "[ERROR]\nBUNCH = 5\n", {12}},
        {"value above its range", "[PROTOCOL]\nCOMMAND_TRYS = 500\n", {111}},
        {"value below its range", "[PRINTER]\nID_NO_START = 0\n", {112}},
        {"key without '='", "[IO]\nPORT\n", {106}},
        {"unknown host type", "[HOST]\nMAX = 1\nHOST1 = SMOKE\n", {295}},
        {"TCP/IP port out of range", "[HOST]\nMAX = 1\nHOST1 = TCP_IP,70000,5001,10\n", {296}},
        {"a second TCP/IP host", "[HOST]\nMAX = 2\nHOST1 = TCP_IP,5000,5001\nHOST2 = TCP_IP,6000,6001\n", {296}},
        {"a COM host on the link port", "[IO]\nPORT = 1\n[HOST]\nMAX = 1\nHOST1 = COM,1,9600,8,N,1\n", {520}},
        {"COM line values", "[IO]\nPORT = 1\n[HOST]\nMAX = 1\nHOST1 = COM,2,9600,9,N,1\n", {298}},
        {"file host name with an extension", "[HOST]\nMAX = 1\nHOST1 = FILE,/tmp/q.txt\n", {296}},
        {"host events list", "[HOST]\nEVENTS = 0-3\n", {23}},
        {"printer SETTINGS out of bounds", "[PRINTER]\nMAX = 2\nSETTINGS = 1-5=1\n", {39}},
        {"card reader SETTINGS out of bounds", "[CARD_READER]\nMAX = 1\nSETTINGS = 1-2=1\n", {60}},
        {"several at once",
         "[ERROR]\nBUNCH = 1-600=2\n[HOST]\nMAX = 2\nHOST1 = SMOKE\nHOST2 = TCP_IP,0\n"
         "[PROTOCOL]\nANSWER_TIME_OUT = 5\nDATA_TRYS = 0\n[PRINTER]\nMAX = 200\n",
         {138, 295, 296, 112, 112, 111}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "data");
        fs::create_directories(root_ / "data");
        if (c.settings)
            std::ofstream(root_ / "data" / "ZSYS.INI", std::ios::binary) << c.settings;
        const std::set<std::string> before = folder_entries(root_ / "data");

        std::string output;
        const int status = check(&output);
        EXPECT_EQ(status, c.errors.empty() ? 0 : 1) << output;
        EXPECT_EQ(reported(output), c.errors) << output;
        const std::string summary = c.errors.empty() ? "ZSYS.INI: no settings errors"
                                                     : std::to_string(c.errors.size()) + " settings error";
        EXPECT_NE(output.find(summary), std::string::npos) << output;
        // Nothing written or created: not the missing keys, not the file, not the log folder.
        EXPECT_EQ(folder_entries(root_ / "data"), before);
        if (c.settings) {
            EXPECT_EQ(read_file(root_ / "data" / "ZSYS.INI"), c.settings);
        }
    }
}

TEST_F(CheckConfigTest, AFileThatCannotBeOpenedEndsTheCheck) {
    fs::create_directories(root_ / "data" / "ZSYS.INI");
    std::string output;
    EXPECT_EQ(check(&output), 1);
    EXPECT_EQ(reported(output), std::vector<int>{108}) << output;
}

TEST_F(CheckConfigTest, AMissingLinkDeviceIsANoteOnly) {
    // The device may come later (a USB adapter); opening it is the start's business.
    std::ofstream(root_ / "data" / "ZSYS.INI")
        << "[IO]\nPORT = 2\n[PORTS]\nCOM2 = " << (root_ / "no-such-tty").string()
        << "\n";
    std::string output;
    EXPECT_EQ(check(&output), 0) << output;
    EXPECT_NE(output.find("note: the link port COM2 is '" + (root_ / "no-such-tty").string() + "'"),
              std::string::npos)
        << output;
}

} // namespace
