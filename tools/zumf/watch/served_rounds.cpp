// SPDX-License-Identifier: MIT
#include "served_rounds.h"

#include "../serve/api_extension.h"

namespace zumf_tool::watch {

// Each call of the returned taker opens a Session inside WithServedPort and searches there. A busy
// port becomes nullopt, so the round is skipped, while other failures reach the caller. The taker
// keeps context by reference, so context must outlive it.
RoundTaker SearchServedPort(serve::ServeContext &context, const Port &port, const WatchOptions &options,
                            std::chrono::milliseconds wait) {
    return [&context, port, options, wait]() -> std::optional<SearchRound> {
        std::optional<SearchRound> round;
        try {
            serve::WithServedPort(context, port, wait, [&] {
                Session session(port);
                round = SearchDevices(session, options);
            });
        } catch (const Failure &failure) {
            if (PortBusy(failure)) return std::nullopt;
            throw;
        }
        return round;
    };
}

}  // namespace zumf_tool::watch
