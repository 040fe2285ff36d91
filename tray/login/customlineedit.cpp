/*
 * Lets the base handler place the cursor first, then selects all the text.
 */
#include "tray/login/customlineedit.h"

namespace kv::tray {

void CustomLineEdit::mouseReleaseEvent(QMouseEvent *event)
{
    QLineEdit::mouseReleaseEvent(event);
    selectAll();
}

} // namespace kv::tray
