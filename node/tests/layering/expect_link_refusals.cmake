# cmake -DCMAKE_DIR=<cmake/> -DWORK=<scratch dir> -DGENERATOR=<gen> -DCXX=<compiler> -P expect_link_refusals.cmake
# Configures link_project.cmake and checks which edge links were refused.
cmake_minimum_required(VERSION 3.25)
set(expected
    "target zapi links storage   (rule \"zapi: core util config zapi_http znet node\" does not allow storage"
    "target zapi links http_sync   (rule \"zapi: core util config zapi_http znet node\" does not allow http_sync"
    "target main links stray, which no row"
    "target node links zapi   (rule \"node: core util config zapi_http\" does not allow zapi")
set(accepted "links zapi_http" "links ztypes" "target http_sync links" "target main links zapi " "target zapi links node" "zanvo::asio")
include(${CMAKE_CURRENT_LIST_DIR}/../support/refusal_report.cmake)
expect_link_refusals(${CMAKE_CURRENT_LIST_DIR}/link_project.cmake expected)
finish_refusal_report(report accepted)
