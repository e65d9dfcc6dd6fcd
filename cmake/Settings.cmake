# Deployment values. Each is baked into the generated header halden/settings_defaults.h and
# can be overridden at run time by the environment variable named in the README.
set(HALDEN_CSRF_TOKEN "hQ7vN2cK9xLm" CACHE STRING "Fixed 12-character Csrf-Token agreed with the agent service")
set(HALDEN_ENTRA_CLIENT_ID "00000000-0000-0000-0000-000000000000" CACHE STRING "Entra application (client) ID of the helper; a deployment replaces this placeholder")
set(HALDEN_LOGIN_HOST "login.microsoftonline.com" CACHE STRING "Microsoft identity platform login host")
set(HALDEN_DRS_HOST "enterpriseregistration.windows.net" CACHE STRING "Device Registration Service host used in the sign-in scope")
set(HALDEN_DEFAULT_INGRESS_URL "https://ingress.norvik.com" CACHE STRING "Built-in default ingress URL (https origin, no path)")
set(HALDEN_WEB_HOST "www.norvik.com" CACHE STRING "Host of the maker's web pages (download, help, terms of service)")
set(HALDEN_SIGNIN_TIMEOUT_SECONDS "300" CACHE STRING "Seconds after which an abandoned browser sign-in is cancelled")
set(HALDEN_SCUTIL_PATH "/usr/sbin/scutil" CACHE STRING "System configuration tool asked for the host name")

if(NOT HALDEN_CSRF_TOKEN MATCHES "^[!-~][!-~][!-~][!-~][!-~][!-~][!-~][!-~][!-~][!-~][!-~][!-~]$")
  message(FATAL_ERROR "HALDEN_CSRF_TOKEN must be exactly 12 printable ASCII characters")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/settings_defaults.h.in
               ${CMAKE_BINARY_DIR}/generated/halden/settings_defaults.h @ONLY)
