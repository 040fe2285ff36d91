#pragma once

#include <QString>

namespace kv::server {

// kv_selection in its markup mode, as the JSON commands start it: detached,
// by absolute path, with the page id in decimal as its one argument, in
// kv_server's working directory (the program folder).
namespace MarkupTool {

// The folder kv_selection is started from: the folder of kv_server's own
// executable unless another is set (tests). May be called from any thread.
void setProgramFolder(const QString &folder);
QString programPath();

// False when the program could not be started.
bool start(qint64 pageId);

} // namespace MarkupTool

} // namespace kv::server
