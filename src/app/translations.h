#pragma once

// Installs, for the system locale, the window's own translation (compiled into the
// program) and Qt's for its dialogs and standard buttons, where there is one; in any
// other locale the window keeps its texts as written. Call once, after the application
// object exists.
void installTranslations();
