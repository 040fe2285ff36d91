#pragma once

#include <QLatin1String>

namespace kv::server::videosite {

// The video site whose players the content extractor keeps. Every comparison
// with these is a plain substring or prefix test on a simplified, lower-cased
// address.
inline QLatin1String domain()
{
    return QLatin1String("youtube.com");
}

// A player's source holds this: the domain followed by "/embed".
inline QLatin1String embedMarker()
{
    return QLatin1String("youtube.com/embed");
}

// A watch address of the site begins with this.
inline QLatin1String startPage()
{
    return QLatin1String("http://www.youtube.com/");
}

// The address a player is built on, followed by "/" and the video's id.
inline QLatin1String playerAddress()
{
    return QLatin1String("https://www.youtube.com/embed");
}

} // namespace kv::server::videosite
