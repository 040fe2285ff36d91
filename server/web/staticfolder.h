#pragma once

#include <QString>

namespace kv::server {

// The folder of kv_server's static files ("html"): which file a request
// target names and whether it may be served. A file is served only when its
// real path lies inside the folder's real path and it is not one of the
// session cookies of "cookie". The pictures of the user's own pages
// ("screenshoots", "thumbnails") are served without the CORS lines.
class StaticFolder
{
public:
    explicit StaticFolder(const QString &folder);

    QString folder() const { return m_folder; }

    // The canonical path of the file that `target` (the request's path, "/"
    // already mapped to "/index.html") names, or empty when it must not be
    // served.
    QString servedFile(const QString &target) const;
    // Whether a served file (by its canonical path) is a picture of the
    // user's own pages.
    bool isPrivatePicture(const QString &canonicalPath) const;

private:
    QString root() const;

    QString m_folder;
};

} // namespace kv::server
