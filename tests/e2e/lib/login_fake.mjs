// A small loopback stand-in for the maker's login endpoints (the page's REST API under /api/v1):
// SMS code, login, device registration, device state, official models and the quota. Enough for
// the page to log in; everything else answers 404.
import http from 'node:http';

export async function startLoginFake({ port = 18080, official = {}, models = [] } = {}) {
  const requests = [];
  const json = (res, status, body) => {
    res.writeHead(status, {
      'content-type': 'application/json',
      'access-control-allow-origin': '*',
      'access-control-allow-headers': 'content-type, authorization',
      'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS',
    });
    res.end(JSON.stringify(body));
  };
  const server = http.createServer(async (req, res) => {
    let raw = '';
    for await (const part of req) raw += part;
    if (req.method === 'OPTIONS') return json(res, 204, null);
    const path = new URL(req.url, 'http://x').pathname.replace(/^\/(gateway\/)?api\/v1/, '');
    requests.push(`${req.method} ${path}`);
    const user = { id: 1, phone: '13800138000', nickname: '测试用户', quota: 88 };
    switch (`${req.method} ${path}`) {
      case 'POST /auth/send-code': return json(res, 200, { success: true });
      case 'POST /auth/verify-login':
        return json(res, 200, { token: 'e2e-token', user, api_llm_key: official.apiKey ?? '', api_llm_base_url: official.baseUrl ?? '' });
      case 'POST /devices': return json(res, 200, { id: 5, device_name: 'Kestrimon-Linux', ws_connected: false });
      case 'GET /devices/5': return json(res, 200, { id: 5, ws_connected: false });
      case 'GET /models': return json(res, 200, { models });
      case 'GET /pay/user-info': return json(res, 200, { quota: 88 });
      default: return json(res, 404, { error: 'not found' });
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return { requests, stop: () => new Promise((resolve) => server.close(resolve)) };
}
