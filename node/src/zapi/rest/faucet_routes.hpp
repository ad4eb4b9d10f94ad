#pragma once
// The faucet routes: the root ones (POST "/claim" and "/faucet", one handler;
// the body is any JSON value) and the "/api" ones. The geo check of the "/api"
// routes is zapi::geo_check.
#include "zapi/common/api_request.hpp"

namespace zapi {

zapi::http::Response rest_faucet(const ApiRequest& request);

}  // namespace zapi

namespace zapi::chain_api {

zapi::http::Response api_faucet(const ApiRequest& request);              // POST /claim, /faucet

}  // namespace zapi::chain_api
