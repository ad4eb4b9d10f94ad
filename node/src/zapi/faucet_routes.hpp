#pragma once
// The root faucet routes (POST "/claim" and "/faucet", one handler; the body
// is any JSON value: use read_any_json). faucet_routes_stub.cpp answers 501
// until the faucet lands (delete that file when adding the real definition).
#include "zapi/api_request.hpp"

namespace zapi {

zapi::http::Response rest_faucet(const ApiRequest& request);

}  // namespace zapi
