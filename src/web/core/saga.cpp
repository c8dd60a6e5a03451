// The logged end of a failed undo (see saga.h).
#include "web/core/saga.h"

namespace velqor::web {

void logUndoFailed(const Server& s, std::string_view what, const std::exception_ptr& pushErr,
                   const std::exception& undoErr) {
  s.logger().error("undo failed: store and host may disagree",
                   {{"what", what}, {"cause", pushErr}, {"err", undoErr}});
}

}  // namespace velqor::web
