// Runs a program for a test and collects what it wrote.
#pragma once

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvt_test {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;                              // written to standard input, then closed
    std::string workingDir;                         // empty: the caller's
    std::map<std::string, std::string> env;         // added to the inherited environment
};

// Both output pipes are drained on their own threads, so a chatty child never
// blocks on a full pipe.
inline RunResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options = {}) {
    // A child that exits without reading its input must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    Poco::Pipe inPipe, outPipe, errPipe;
    Poco::Process::Env env(options.env.begin(), options.env.end());
    Poco::ProcessHandle handle = Poco::Process::launch(
        program, args, options.workingDir, &inPipe, &outPipe, &errPipe, env);

    RunResult result;
    std::thread outReader([&] {
        Poco::PipeInputStream in(outPipe);
        Poco::StreamCopier::copyToString(in, result.out);
    });
    std::thread errReader([&] {
        Poco::PipeInputStream in(errPipe);
        Poco::StreamCopier::copyToString(in, result.err);
    });
    {
        Poco::PipeOutputStream in(inPipe);
        try {
            in << options.input;
            in.close();
        } catch (...) {
        }
    }
    outReader.join();
    errReader.join();
    result.exitCode = handle.wait();
    return result;
}

inline RunResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input) {
    RunOptions options;
    options.input = input;
    return RunProcess(program, args, options);
}

}  // namespace kvt_test
