// The command lines of orvsrv32 and nuvra-sim: every option in its forms, what it does, and the
// answer to a wrong one. The programs run as a user runs them, through the shell.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Case {
    const char* arguments;
    int status;
    const char* output; // a piece of standard output and error, "" for none
};

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("nuvra-command-line-" + std::to_string(getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        std::ofstream(folder_ / "file") << "not a folder\n";
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Runs the program with the arguments, in the scratch folder; returns the exit status.
    int run(const std::string& program, const std::string& arguments, const std::string& input = "") {
        std::string line = "cd '" + folder_.string() + "' && printf '" + input + "' | '" + program + "' " + arguments +
                           " >out.txt 2>&1";
        int status = std::system(line.c_str());
        std::ifstream in(folder_ / "out.txt", std::ios::binary);
        output_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void check(const std::string& program, const Case& c, const std::string& input = "") {
        EXPECT_EQ(run(program, c.arguments, input), c.status) << c.arguments << "\n" << output_;
        EXPECT_NE(output_.find(c.output), std::string::npos) << c.arguments << "\n" << output_;
    }

    fs::path folder_;
    std::string output_;
};

TEST_F(CommandLineTest, Server) {
    const Case cases[] = {
        {"--help", 0, "usage: orvsrv32 [--data DIR]"},
        {"-h", 0, "usage: orvsrv32 [--data DIR]"},
        {"--version", 0, "Orvik System Server Ver 76.01j\n"},
        {"--about", 0, "Orvik System Server Ver 76.01j"},
        // The folder is taken in both forms; a file is no folder to work in.
        {"--data file", 1, "orvsrv32: cannot work in the data folder 'file'"},
        {"--data=file", 1, "orvsrv32: cannot work in the data folder 'file'"},
        {"--data", 2, "orvsrv32: option '--data' needs a value"},
        {"--bogus", 2, "orvsrv32: unknown option '--bogus'"},
        {"-x", 2, "orvsrv32: unknown option '-x'"},
        {"data", 2, "orvsrv32: unexpected argument 'data'"},
    };
    for (const Case& c : cases)
        check(ORVSRV32_PROGRAM, c);
}

TEST_F(CommandLineTest, Simulator) {
    const Case cases[] = {
        {"--help", 0, "usage: nuvra-sim [options]"},
        {"-h", 0, "usage: nuvra-sim [options]"},
        // The network's size, pacing with and without a rate, in both forms, and added devices.
        {"--printers 2 --displays 1 --readers 0", 0, "nuvra-sim: 3 devices on the line\n"},
        {"--printers=2 --displays=0 --readers=0 --pace", 0, "nuvra-sim: 2 devices on the line, paced at 28800 baud"},
        {"--printers 1 --displays 0 --readers 0 --pace 9600", 0, "1 devices on the line, paced at 9600 baud"},
        {"--printers 1 --displays 0 --readers 0 --pace=4800", 0, "1 devices on the line, paced at 4800 baud"},
        {"--pace --printers 0 --displays 0 --readers 0", 0, "0 devices on the line, paced at 28800 baud"},
        {"--printers 0 --displays 0 --readers 0 --add 'printer 93 0 fw=85' --add 'display 40'", 0,
         "2 devices on the line"},
        {"--device /nonexistent/tty", 1, "nuvra-sim: /nonexistent/tty: "},
        {"--config missing.txt", 2, "nuvra-sim: "},
        {"--control /nonexistent/sim.sock", 1, "nuvra-sim: "},
        {"--printers 100", 2, "nuvra-sim: --printers takes 0..99"},
        {"--readers=x", 2, "nuvra-sim: --readers takes 0..99"},
        {"--printers", 2, "nuvra-sim: --printers needs a value"},
        {"--pace 10", 2, "nuvra-sim: --pace takes a baud rate of 50..4000000"},
        {"--seed x", 2, "nuvra-sim: --seed takes a number"},
        {"--customers -1", 2, "nuvra-sim: --customers takes 0..86400 seconds"},
        {"--bogus", 2, "nuvra-sim: unknown option --bogus"},
        {"-x", 2, "nuvra-sim: unknown option -x"},
        {"printers", 2, "nuvra-sim: unknown option printers"},
    };
    for (const Case& c : cases)
        check(NUVRA_SIM_PROGRAM, c, "QUIT\\n");
    // Deaf to standard input (its QUIT is not read), silent, and still serving until ended.
    EXPECT_EQ(run("timeout", std::string("1 '") + NUVRA_SIM_PROGRAM +
                                 "' --no-stdin --quiet --seed 7 --customers 0.5 --control sim.sock",
                  "QUIT\\n"),
              124)
        << output_;
    EXPECT_EQ(output_.rfind("PTY ", 0), 0u) << output_;
    EXPECT_EQ(output_.find("nuvra-sim:"), std::string::npos) << output_;
}

} // namespace
