#pragma once

#include <QTest>

// Skips the rest of the test function, saying why: QSKIP with its one
// argument. Qt's QSKIP still declares the "..." of Qt 4's skip modes after
// the message, and leaving that empty is not standard C++17.
#define KV_SKIP(message)                                                                                               \
    do {                                                                                                               \
        QTest::qSkip(static_cast<const char *>(message), __FILE__, __LINE__);                                          \
        return;                                                                                                        \
    } while (false)
