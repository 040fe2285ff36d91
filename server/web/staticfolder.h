#pragma once

#include <QElapsedTimer>
#include <QString>

namespace kv::server {

// The folder of kv_server's static files ("html"): which file a request
// target names and whether it may be served. A file is served only when its
// real path lies inside the folder's real path and it is not one of the
// session cookies of "cookie". The pictures of the user's own pages
// ("screenshoots", "thumbnails") are served without the CORS lines.
//
// Resolving paths was the largest part of a small file's reply. Where the
// folder and those subfolders really lie is looked up at most once a second;
// the requested file is looked up for every request, with one lstat per part
// of its path while the path holds only plain names, and resolved in full
// when it holds links or "." and ".." parts.
class StaticFolder
{
public:
    explicit StaticFolder(const QString &folder);

    QString folder() const { return m_folder; }

    // The canonical path of the file that `target` (the request's path, "/"
    // already mapped to "/index.html") names, or empty when it must not be
    // served.
    QString servedFile(const QString &target);
    // Whether a served file (by its canonical path) is a picture of the
    // user's own pages.
    bool isPrivatePicture(const QString &canonicalPath);

private:
    // A subfolder by the path it has inside the folder and by where it
    // really lies (empty when it does not exist).
    struct Subfolder
    {
        QString path;
        QString real;
        bool contains(const QString &canonicalPath) const;
    };

    void lookUpFolders();

    QString m_folder;
    QString m_root;
    Subfolder m_cookie;
    Subfolder m_screenshots;
    Subfolder m_thumbnails;
    QElapsedTimer m_lookedUp;
};

// A served file opened for reading, which a reply sends straight from the
// file. Closed with the object.
class StaticFile
{
public:
    explicit StaticFile(const QString &path);
    ~StaticFile();
    StaticFile(const StaticFile &) = delete;
    StaticFile &operator=(const StaticFile &) = delete;

    bool isOpen() const { return m_descriptor >= 0; }
    // The size of the open file; -1 when it is not open.
    qint64 size() const { return m_size; }
    int descriptor() const { return m_descriptor; }

private:
    int m_descriptor = -1;
    qint64 m_size = -1;
};

} // namespace kv::server
