#pragma once

// The main of a test program that reads the component's log: the log goes to a file of this
// process's own (a child process the tests start gets one of its own too), at level 1, read
// once at the first line.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <string>

// Runs the tests with CORVABASE_LOG at `*logPath`, a file in a fresh temporary folder named
// after `name`; both are removed afterwards.
inline int RunTestsWithLogFile(int argc, char** argv, const char* name, std::string* logPath) {
    std::string dir = std::string("/tmp/") + name + "XXXXXX";
    if (!mkdtemp(dir.data())) {
        return 1;
    }
    *logPath = dir + "/log.txt";
    setenv("CORVABASE_LOG", logPath->c_str(), 1);
    setenv("CORVABASE_LOG_LEVEL", "1", 1);
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    unlink(logPath->c_str());
    rmdir(dir.c_str());
    return result;
}
