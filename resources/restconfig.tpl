# %PACKAGE% REST front end. Rendered by the core before every start and reload of nginx; edits are lost.

# The core supervises the master process itself: a daemonised master would count as stopped.
daemon off;
master_process on;
# The master reads the certificate and key before the workers drop to this account, so the workers serve
# without root. The line is ignored when the core does not run as root.
user %REST_USER%;
worker_processes %WORKER_COUNT%;
pid %REST_PID%;
lock_file %REST_LOCK%;
error_log error.log warn;

# The Lua module needs the development kit loaded before it.
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
load_module /usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so;

# nginx clears its workers' environment but for these; the request handler finds the back end by them.
env BACKEND_REST_SOCKET;
env BACKEND_REST_SOCKET_PORT;

events {
    worker_connections 1024;
}

http {
    default_type application/octet-stream;
    server_tokens off;
    keepalive_timeout 65;

    client_body_temp_path %CLIENT_BODY_TEMP_PATH%;
    proxy_temp_path "%PROXY_TEMP_PATH%";
    fastcgi_temp_path fastcgi-temp;
    uwsgi_temp_path uwsgi-temp;
    scgi_temp_path scgi-temp;

    log_format message_log_file '$remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent '
                                '$request_time "$http_user_agent" $data_id';
    log_format message_log_file_batch '$remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent '
                                      '$request_time "$http_user_agent" $batch_id';
    access_log "%LOG_LOCATION%" message_log_file;

    %MAX_PINCODE_TEST_REQUEST%
    %MAX_EXPORT_REQUEST%
    %MAX_LOGIN_REQUEST%
    %MAX_SCAN_REQUEST%

    server {
        listen %REST_ADDRESS%;
        %SSL_CERTIFICATES%
        %SSL_PROTOCOL%
        %SSL_CIPHER_ON%
        %SSL_CIPHER%

        root %NGINX_SERVER_ROOT%;
        # Declared for every location, since the log formats name them.
        set $data_id "";
        set $batch_id "";

        %HSTS_HEADER%
        %NOSNIFF%
        %XSS%
        %REFERRER%

        %WELCOME_WIZARD%

        error_page 500 = @restricted;
        location @restricted {
            content_by_lua_file %RESTRICTHANDLER_PATH%;
        }

        location / {
            index index.html;
        }

        location /static-content {
            %STATIC_CONTENT_PATH%;
        }

        location /engine-assets {
            %ENGINE_ASSETS_PATH%;
        }

        include %INCLUDED_CORE_CONFIG_STATUS%;
        include %INCLUDED_CONFIG_LOCATION%;

        %RESOURCES%
    }
}
