-- wrk script: posts prebuilt multipart bodies to the sink over keep-alive connections, the same
-- requests the daemon sends. SINK_TOKEN is the bearer token, SINK_BOUNDARY the body's boundary and
-- SINK_BODIES a ":"-separated list of body files, sent in turn (one body: the same request each time).

local function slurp(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end

local headers = {
  ["Authorization"] = "Bearer " .. os.getenv("SINK_TOKEN"),
  ["Content-Type"] = "multipart/form-data; boundary=" .. os.getenv("SINK_BOUNDARY"),
}

local bodies = {}
for path in string.gmatch(os.getenv("SINK_BODIES"), "[^:]+") do
  bodies[#bodies + 1] = slurp(path)
end

wrk.method = "POST"
wrk.path = "/api"
wrk.headers["Authorization"] = headers["Authorization"]
wrk.headers["Content-Type"] = headers["Content-Type"]
wrk.body = bodies[1]

if #bodies > 1 then
  local requests = {}
  local next_index = 1
  function init(args)
    for i, body in ipairs(bodies) do
      requests[i] = wrk.format("POST", "/api", headers, body)
    end
  end
  function request()
    local r = requests[next_index]
    next_index = next_index % #requests + 1
    return r
  end
end
