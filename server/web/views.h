#pragma once

#include <memory>

#include <QString>
#include <QVector>

namespace kv::server {

class DataBase;

// How long pages were looked at: a view of a page runs from start() to
// stop() under a key the caller chooses and is then stored in the table
// "view". The open views are shared by every object of the process.
class Views
{
public:
    Views();
    ~Views();
    Views(const Views &) = delete;
    Views &operator=(const Views &) = delete;

    // The view of `url` under `key` starts now (an earlier start of the pair
    // is replaced).
    void start(const QString &key, const QString &url);
    // Ends the view and stores its row; a view never started is stored with
    // start 0.
    void stop(const QString &key, const QString &url);
    // The number of stored views of `url` per day-long window, newest window
    // first: a window opens at its newest view and holds every older view at
    // most 86400 seconds before it.
    QVector<int> dailyCounts(const QString &url);

private:
    std::unique_ptr<DataBase> dataBase;
};

} // namespace kv::server
