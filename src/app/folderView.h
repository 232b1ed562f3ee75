#pragma once

class TForm1;

// The top row's folder controls, placed after the buttons: the path field (or the filter
// in its place) takes the free width up to the "Folders" check box at the right.
void arrangeFolderInputs(TForm1& form);
// The path field shows the folder being viewed, "/" for the top.
void showPath(TForm1& form);
