#pragma once
// The root faucet routes (POST "/claim" and "/faucet", one handler; the body
// is any JSON value).
#include "zapi/common/api_request.hpp"

namespace zapi {

zapi::http::Response rest_faucet(const ApiRequest& request);

}  // namespace zapi
