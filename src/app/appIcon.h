#pragma once

#include <QIcon>

// Bucketdesk's icon at 48 and 256 pixels, rendered from its SVG at build time: the
// window's icon and every dialog's.
QIcon applicationIcon();
